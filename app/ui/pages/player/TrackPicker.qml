// The track picker of one menu ("audio", "subs" or "quality"): a heading and
// a scrolling list of rows. A click selects the row's track; the page closes
// the picker on `chosen`.
import QtQuick
import QtQuick.Controls
import Quellmont

Rectangle {
    id: picker
    objectName: "picker_body"
    property string which: ""
    property real max_height: 0
    signal chosen()

    width: 340
    height: Math.min(content.implicitHeight + 36, max_height)
    radius: 12
    color: "#14161A"
    border.width: 1
    border.color: "#33FFFFFF"
    ShadowBox {
        z: -1
        x: -inset
        y: -inset
        width: parent.width + 2 * inset
        height: parent.height + 2 * inset
        inset: 60
        radius: 12
        blur: 40
        color: "#CC000000"
    }
    // Clicks on the panel stay in it.
    MouseArea { anchors.fill: parent; hoverEnabled: true }
    ScrollView {
        objectName: "picker_scroll"
        anchors.fill: parent
        clip: true
        Column {
            id: content
            width: 340
            padding: 18
            spacing: 4
            Text {
                objectName: "picker_heading"
                width: 304
                text: picker.which === "audio" ? I18n.menu_audio
                    : picker.which === "subs" ? I18n.menu_subtitles : I18n.menu_quality
                font.pixelSize: 14
                font.weight: 800
                color: Theme.accent
            }
            Item { width: 1; height: 6 }
            Column {
                width: 304
                spacing: 2
                // The linter of Qt 6.4 does not see this file's ids inside delegates and loaded components.
                // qmllint disable unqualified
                Repeater {
                    model: picker.which === "audio" ? Root.audio_tracks
                        : picker.which === "subs" ? Root.subtitle_tracks : Root.video_tracks
                    TrackRow {
                        required property var model
                        objectName: "track_row"
                        width: 304
                        readonly property int row_id: model.id
                        selected: row_id === (picker.which === "audio" ? Root.selected_audio
                            : picker.which === "subs" ? Root.selected_subtitle : Root.selected_video)
                        label: {
                            const l = model.label
                            if (row_id === -1 && picker.which === "subs" && Root.subtitle_label !== "")
                                return l + "   ·   " + Root.subtitle_label + (I18n.is_cs ? " vynucené" : " forced")
                            if (row_id === -1 && picker.which === "quality" && Root.active_quality !== "")
                                return l + "   ·   " + Root.active_quality
                            return l
                        }
                        onClicked: {
                            if (picker.which === "audio") Root.select_audio(row_id)
                            else if (picker.which === "subs") Root.select_subtitle(row_id)
                            else Root.select_video(row_id)
                            picker.chosen()
                        }
                    }
                }
                // qmllint enable unqualified
            }
        }
    }
}
