// The hero of the detail page: the poster frame and, 32 px right of it, the
// text column (title, tags, meta line, history, description, actions,
// status). The column takes its preferred width when that fits, else the
// rest of the row, never less than its controls.
import QtQuick
import Quellmont

// The loaders' components read this file's ids.
// qmllint disable unqualified

Item {
    id: hero
    objectName: "detail_hero"
    readonly property real min_width: 292 + column_min
    height: Math.max(390, column.height)

    // The controls set the column's minimum width; the texts and the tags
    // wrap or elide inside whatever width the column gets, so a long one
    // never widens the page past the window.
    readonly property real column_min: Math.max(
        toggle.item ? Math.ceil(toggle.item.implicitWidth) : 0, // qmllint disable type
        panel.active ? 320 : 0,
        actions.implicitWidth)
    // A failure line takes the whole row: its width must not come from the
    // column it sets (the page may be built with the line already there).
    readonly property real column_pref: Math.max(column_min,
        status.active ? width - 292 : 0,
        Math.ceil(title.implicitWidth), Math.ceil(description.implicitWidth),
        tags.item ? Math.ceil(tags.item.natural_width) : 0, // qmllint disable type
        Math.ceil(meta.implicitWidth))
    readonly property real column_width: Math.max(column_min, Math.min(column_pref, width - 292))

    Rectangle {
        objectName: "detail_poster_frame"
        x: 0
        y: 0
        width: 260
        height: 390
        radius: 12
        color: Theme.surface
        antialiasing: true
        Picture {
            objectName: "detail_poster"
            anchors.fill: parent
            radius: 12
            cover: true
            visible: Root.detail_has_poster
            image: Root.detail_poster
            Accessible.role: Accessible.Graphic
        }
    }

    Column {
        id: column
        objectName: "detail_text_column"
        x: 292
        y: 0
        width: hero.column_width
        spacing: 12

        Text {
            id: title
            objectName: "detail_hero_title"
            width: hero.column_width
            // Empty texts take no room: a failed load's line sits at the top.
            visible: text !== ""
            text: Root.detail_title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 30
            font.weight: 800
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Loader {
            id: tags
            objectName: "detail_info_tags"
            active: Root.detail_quality !== "" || Root.detail_audio_format !== ""
                    || Root.detail_audio_langs !== "" || Root.detail_subtitle_langs !== ""
            visible: active
            width: hero.column_width
            // The row's own height, from its wrapped lines.
            height: item ? item.implicitHeight : 0 // qmllint disable type
            sourceComponent: Component { DetailInfoTagRow { width: hero.column_width } }
        }
        Text {
            id: meta
            objectName: "detail_meta"
            width: hero.column_width
            visible: text !== ""
            text: Root.detail_meta
            textFormat: Text.PlainText
            maximumLineCount: 1
            elide: Text.ElideRight
            font.pixelSize: 14
            font.weight: 700
            color: Theme.accent
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Loader {
            id: toggle
            objectName: "detail_history_toggle"
            active: Root.detail_watched_info !== ""
            visible: active
            height: active ? 26 : 0
            sourceComponent: Component { WatchHistoryToggle {} }
        }
        Loader {
            id: panel
            objectName: "detail_history_panel"
            active: Root.detail_watched_info !== "" && Root.detail_history_open
            visible: active
            sourceComponent: Component { WatchHistoryPanel {} }
        }
        FracText {
            id: description
            objectName: "detail_description"
            width: hero.column_width
            visible: text !== ""
            text: Root.detail_description
            wrapMode: Text.Wrap
            pixels: 14.5
            color: Theme.textDim
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        DetailActionRow {
            id: actions
            width: hero.column_width
        }
        // The load's failure, else the episodes' (the rest of the page stays).
        Loader {
            id: status
            objectName: "detail_status_line"
            active: Root.detail_status !== "" || Root.episodes_status !== ""
            visible: active
            width: hero.column_width
            sourceComponent: Component {
                Text {
                    text: Root.detail_status !== "" ? Root.detail_status : Root.episodes_status
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    font.pixelSize: 13
                    color: "#FF5C5C"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }
}
