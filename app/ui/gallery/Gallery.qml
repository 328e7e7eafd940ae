// Every shared component in its states, for the screenshot test and for
// looking at the components by eye; not reachable from the product's pages.
// `poster` is a picture the opener may give the poster cards.
import QtQuick
import Quellmont

Rectangle {
    id: gallery
    property var poster: undefined
    readonly property string speakerIcon: "M3 9v6h4l5 5V4L7 9H3zm13.5 3c0-1.77-1.02-3.29-2.5-4.03v8.05c1.48-.73 2.5-2.25 2.5-4.02zM14 3.23v2.06c2.89.86 5 3.54 5 6.71s-2.11 5.85-5 6.71v2.06c4.01-.91 7-4.49 7-8.77s-2.99-7.86-7-8.77z"
    readonly property string captionsIcon: "M19 4H5c-1.11 0-2 .9-2 2v12c0 1.1.89 2 2 2h14c1.1 0 2-.9 2-2V6c0-1.1-.9-2-2-2zm-8 7H9.5v-.5h-2v3h2V13H11v1c0 .55-.45 1-1 1H7c-.55 0-1-.45-1-1v-4c0-.55.45-1 1-1h3c.55 0 1 .45 1 1v1zm7 0h-1.5v-.5h-2v3h2V13H18v1c0 .55-.45 1-1 1h-3c-.55 0-1-.45-1-1v-4c0-.55.45-1 1-1h3c.55 0 1 .45 1 1v1z"

    width: 1320
    height: 900
    color: Theme.background

    // Top: wordmarks, chips and tabs.
    Wordmark { objectName: "g_wordmark"; x: 24; y: 16; height: 42 }
    Wordmark { objectName: "g_wordmark_large"; x: 250; y: 10; height: 60; size: 30 }
    Row {
        x: 640
        y: 18
        Chip { objectName: "g_chip_selected"; text: "Trending"; selected: true }
        Chip { objectName: "g_chip"; text: "Popular" }
        Chip { objectName: "g_chip_empty"; text: "" }
    }
    Row {
        x: 960
        y: 6
        height: 64
        NavTab { objectName: "g_tab_active"; text: "Home"; active: true; height: 64 }
        NavTab { objectName: "g_tab"; text: "Movies"; height: 64 }
        NavTab { text: "My List"; height: 64 }
    }

    // Poster cards: a picture, the placeholder with markup-looking and long
    // text, a flagged poster without picture, a right-to-left title.
    Row {
        x: 24
        y: 96
        spacing: 14
        PosterCard {
            objectName: "g_card_poster"
            width: 152; height: 228
            item: ({ title: "A Poster Title", has_poster: gallery.poster !== undefined, poster: gallery.poster })
        }
        PosterCard {
            objectName: "g_card_placeholder"
            width: 152; height: 228
            item: ({ title: "<b>Not bold</b> &amp; a title long enough to wrap in the placeholder", has_poster: false })
        }
        PosterCard {
            objectName: "g_card_empty"
            width: 152; height: 228
            item: ({ title: "", has_poster: true, poster: undefined })
        }
        PosterCard {
            objectName: "g_card_rtl"
            width: 152; height: 228
            item: ({ title: "عنوان طويل جدا باللغة العربية للاختبار", has_poster: false })
        }
        PosterCard {
            objectName: "g_card_word"
            width: 152; height: 228
            item: ({ title: "Supercalifragilisticexpialidociousnessitude", has_poster: false })
        }
    }

    // Genre tiles, the busy indicators.
    Row {
        x: 24
        y: 344
        spacing: 14
        GenreTile { objectName: "g_genre"; width: 295.5; height: 166.21875; item: ({ name: "Drama", color: "#8E44AD" }) }
        GenreTile { objectName: "g_genre_black"; width: 295.5; height: 166.21875; item: ({ name: "Science Fiction", color: "#000000" }) }
        QmSpinner { objectName: "g_spinner_a"; y: 55 }
        QmSpinner { objectName: "g_spinner_b"; y: 55 }
    }

    // Info tags, volume bars, update progress bars.
    Row {
        x: 880
        y: 100
        spacing: 6
        InfoTag { objectName: "g_tag"; text: "4K" }
        InfoTag { text: "DV" }
        InfoTag { text: "HDR" }
        InfoTag { objectName: "g_tag_icon"; text: "English, Czech"; icon: gallery.speakerIcon }
        InfoTag { text: "English"; icon: gallery.captionsIcon }
        InfoTag { objectName: "g_tag_bad_icon"; text: "bad path"; icon: "M 3 q" }
    }
    Column {
        x: 880
        y: 140
        spacing: 8
        VolumeBar { objectName: "g_volume"; value: 0.6 }
        VolumeBar { value: 0 }
        VolumeBar { value: 1.5 }
    }
    Column {
        x: 1000
        y: 148
        spacing: 14
        UpdateProgressBar { objectName: "g_progress_empty"; width: 296; progress: 0 }
        UpdateProgressBar { objectName: "g_progress_half"; width: 296; progress: 0.5 }
        UpdateProgressBar { width: 296; progress: 1 }
        UpdateProgressBar { objectName: "g_progress_sweep"; width: 296; progress: -1 }
    }

    // Track rows.
    Column {
        x: 880
        y: 250
        width: 300
        spacing: 2
        TrackRow { objectName: "g_track_selected"; width: 300; label: "English (5.1)"; selected: true }
        TrackRow { width: 300; label: "Czech" }
        TrackRow { width: 300; label: "A label far too long for the menu row it sits in, so it is elided" }
    }

    // Device rows, settings.
    Column {
        x: 24
        y: 540
        width: 620
        spacing: 8
        DeviceRow {
            objectName: "g_device_current"
            width: 620
            current_label: "this device"
            device: ({ id: "d1", platform: "linux", name: "Workstation", detail: "Quellmont desktop · today", current: true, removable: false })
        }
        DeviceRow {
            objectName: "g_device"
            width: 620
            current_label: "this device"
            device: ({ id: "d2", platform: "android", name: "Phone", detail: "Android app · 3 days ago", current: false, removable: true })
        }
        DeviceRow {
            width: 620
            current_label: "this device"
            device: ({ id: "d3", platform: "Unknown", name: "A device whose name is much too long to fit in the row beside its marker and button", detail: "Seen long ago", current: true, removable: true })
        }
    }
    Column {
        x: 680
        y: 560
        width: 600
        SectionHeader { objectName: "g_section"; text: "PLAYBACK" }
        SettingRow { objectName: "g_setting"; width: 600; title: "Autoplay next episode"; checked: true }
        SettingRow {
            objectName: "g_setting_description"
            width: 600
            title: "Hardware decoding"
            description: "Decode video on the graphics card where it can; turn off when the picture stutters or shows artefacts."
        }
        // The focus ring as a focused switch shows it.
        Item {
            width: 600
            height: 40
            Rectangle {
                id: focusTarget
                objectName: "g_focus_target"
                x: 8
                y: 8
                width: 44
                height: 24
                radius: 2
                color: Theme.surface
            }
            FocusBorder { objectName: "g_focus"; target: focusTarget; shown: true }
        }
    }
}
