// The player page: the video frame with the controls, skip button, side
// panels and status overlays layered over it. Everything shown comes from
// Root; everything the user does goes out as a Root callback.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Quellmont

// The layers' components read the page's state by its id.
// qmllint disable unqualified
FocusScope {
    id: fs
    objectName: "player_screen"
    focus: true

    // Page state.
    property string panel: ""
    property bool controls_visible: true
    property bool dragging: false
    property real hover_pos: 0
    property string last_skip_label: ""
    // Timer intervals (tests shorten them).
    property int hide_interval: 3500
    property int toast_interval: 4000

    property bool ready: false
    readonly property int slide_ms: 200

    readonly property color accent: "#E50914"
    readonly property color accent_hover: "#FF1E1E"
    readonly property color text_main: "#F5F6F8"
    readonly property color text_dim: "#9AA0AB"

    // Fractional pixel sizes as point sizes.
    function px(v) {
        return v * 72 / (Screen.logicalPixelDensity > 0 ? Screen.logicalPixelDensity * 25.4 : 96)
    }
    function mono_family() {
        const families = Qt.fontFamilies()
        for (let i = 0; i < families.length; ++i)
            if (families[i] === "Consolas") return "Consolas"
        return "DejaVu Sans Mono"
    }
    function clamp01(v) { return isNaN(v) ? 0 : Math.min(Math.max(v, 0), 1) }

    // Shows the controls and starts the hide countdown afresh.
    function activity() {
        controls_visible = true
        if (hide_timer.running) hide_timer.restart()
    }
    function toggle_panel(name) { panel = panel === name ? "" : name }

    // Items sliding under a resting pointer report hover moves too; only a
    // pointer that really moved counts, or the hiding bars would show
    // themselves again.
    property real last_px: NaN
    property real last_py: NaN
    function pointer_moved(item, x, y) {
        const p = item.mapToItem(null, x, y)
        const first = isNaN(last_px)
        const same = Math.abs(p.x - last_px) < 0.5 && Math.abs(p.y - last_py) < 0.5
        last_px = p.x
        last_py = p.y
        // The first report only sets where the pointer rests.
        if (!first && !same) activity()
    }

    // A text field of the page (the party code) holds the keyboard focus.
    function text_input_focused() {
        const item = Window.activeFocusItem
        return item !== null && item !== fs && ("cursorPosition" in item)
    }

    Timer {
        id: hide_timer
        objectName: "hide_timer"
        interval: fs.hide_interval
        repeat: true
        running: Root.playing && fs.controls_visible && fs.panel === "" && !fs.dragging
        onTriggered: fs.controls_visible = false
    }
    Timer {
        id: toast_timer
        objectName: "toast_timer"
        interval: fs.toast_interval
        repeat: true
        running: Root.player_toast !== ""
        onTriggered: Root.player_toast = ""
    }

    onControls_visibleChanged: Root.controls_visible_changed(controls_visible)
    onWidthChanged: if (ready) Root.video_size_changed(width, height)
    onHeightChanged: if (ready) Root.video_size_changed(width, height)

    Connections {
        target: Root
        function onSkip_labelChanged() {
            if (Root.skip_label !== "") fs.last_skip_label = Root.skip_label
        }
    }
    // The focused item went away (a panel closed with its field focused, an
    // overlay removed): the keys come back to the page.
    Connections {
        target: fs.Window.window
        function onActiveFocusItemChanged() {
            if (fs.ready && fs.Window.window && fs.Window.window.activeFocusItem === null) fs.forceActiveFocus()
        }
    }

    Component.onCompleted: {
        fs.forceActiveFocus()
        Root.video_size_changed(width, height)
        if (Root.skip_label !== "") last_skip_label = Root.skip_label
        ready = true
    }
    // Leaving by another route than back must not leave the cursor hidden.
    Component.onDestruction: if (!controls_visible) Root.controls_visible_changed(true)

    Keys.onPressed: event => { event.accepted = fs.handle_key(event.key, event.text, event.modifiers) }

    // One key press; true when the key was handled.
    function handle_key(key, text, modifiers) {
        activity()
        const ctrl = (modifiers & Qt.ControlModifier) !== 0
        const shift = (modifiers & Qt.ShiftModifier) !== 0
        if (key === Qt.Key_S && ctrl && shift) {
            Root.pick_subtitle_file()
            return true
        }
        // A text field left these keys unused: they must not seek or step volume.
        if (text_input_focused() && key !== Qt.Key_Escape) return false
        // With Control held the text is a control character: letters by key code.
        let ch = text
        if (ctrl && key >= Qt.Key_A && key <= Qt.Key_Z)
            ch = shift ? "" : String.fromCharCode(key - Qt.Key_A + 97)
        if ((key === Qt.Key_Return || key === Qt.Key_Enter) && Root.skip_label !== "") Root.skip_marker()
        else if (key === Qt.Key_Space) Root.toggle_play()
        else if (key === Qt.Key_Left) Root.seek_rel(-10.0)
        else if (key === Qt.Key_Right) Root.seek_rel(10.0)
        else if (key === Qt.Key_Up) Root.set_volume(Math.min(Math.fround(Root.volume + 0.05), 1.0))
        else if (key === Qt.Key_Down) Root.set_volume(Math.max(Math.fround(Root.volume - 0.05), 0.0))
        else if (ch === "f") Root.toggle_fullscreen()
        else if (ch === "m") Root.toggle_mute()
        else if (ch === "d") {
            Root.debug_hud = !Root.debug_hud
            Root.debug_hud_changed(Root.debug_hud)
        } else if (ch === "j" && Root.debug_hud) Root.debug_save_json()
        else if (key === Qt.Key_Escape) {
            if (panel !== "") panel = ""
            else Root.back()
        } else return false
        return true
    }

    // A round button of the page; never takes the keyboard focus.
    component RoundButton: Item {
        id: rb
        property real size: 42
        property bool active: false
        property color base: "transparent"
        property color hover_fill: "#24FFFFFF"
        readonly property bool hovered: rb_area.containsMouse
        signal clicked()
        width: size
        height: size
        Accessible.role: Accessible.Button
        Accessible.onPressAction: rb.clicked()
        Rectangle {
            objectName: "face"
            anchors.fill: parent
            radius: rb.size / 2
            color: rb.hovered ? rb.hover_fill : rb.active ? "#14FFFFFF" : rb.base
            antialiasing: true
            Behavior on color { ColorAnimation { duration: 100; easing.type: Easing.Linear } }
        }
        MouseArea {
            id: rb_area
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: rb.clicked()
        }
    }

    // 1: background.
    Rectangle {
        objectName: "page_background"
        anchors.fill: parent
        color: "#000000"
    }

    // 2: the video: the player's ring image drawn by the GPU surface item.
    Item {
        id: video_layer
        objectName: "video_layer"
        anchors.fill: parent
        VideoSurface {
            objectName: "video_surface"
            anchors.fill: parent
            frame: Root.video_frame
        }
    }

    // 3: the click area.
    MouseArea {
        id: video_area
        objectName: "video_area"
        anchors.fill: parent
        hoverEnabled: true
        onPositionChanged: mouse => fs.pointer_moved(video_area, mouse.x, mouse.y)
        onClicked: {
            if (fs.panel !== "") fs.panel = ""
            else Root.toggle_play()
            fs.activity()
        }
    }

    // 4: top bar.
    Item {
        id: top_bar
        objectName: "top_bar"
        width: fs.width
        height: 96
        y: fs.controls_visible ? 0 : -96
        Behavior on y { NumberAnimation { duration: fs.slide_ms; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.2, 0, 0, 1, 1, 1] } }
        Rectangle {
            anchors.fill: parent
            gradient: Gradient {
                GradientStop { position: 0; color: "#CC000000" }
                GradientStop { position: 1; color: "#00000000" }
            }
        }
        MouseArea { id: bar_hover_1; anchors.fill: parent; hoverEnabled: true; onPositionChanged: mouse => fs.pointer_moved(bar_hover_1, mouse.x, mouse.y) }
        Row {
            id: top_row
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 14
            RoundButton {
                objectName: "back_button"
                Accessible.name: I18n.back
                onClicked: Root.back()
                Text {
                    anchors.centerIn: parent
                    text: "←"
                    font.pixelSize: 20
                    color: fs.text_main
                }
            }
            Text {
                id: title_text
                objectName: "title"
                width: Math.max(0, Math.min(implicitWidth, top_row.width - 42 * 5 - 14 * 5))
                height: 56
                y: -7
                text: Root.now_playing
                textFormat: Text.PlainText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 18
                font.weight: 700
                color: fs.text_main
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item {
                width: Math.max(0, top_row.width - 42 * 5 - 14 * 5 - title_text.width)
                height: 1
            }
            RoundButton {
                objectName: "toggle_subs"
                active: fs.panel === "subs"
                Accessible.name: I18n.menu_subtitles
                onClicked: fs.toggle_panel("subs")
                Text {
                    anchors.centerIn: parent
                    text: "CC"
                    font.pixelSize: 14
                    color: parent.active ? fs.accent : fs.text_main
                }
            }
            RoundButton {
                objectName: "toggle_audio"
                active: fs.panel === "audio"
                Accessible.name: I18n.menu_audio
                onClicked: fs.toggle_panel("audio")
                PathIcon {
                    x: 10; y: 10; width: 22; height: 22
                    path: "M12 3v10.55c-.59-.34-1.27-.55-2-.55-2.21 0-4 1.79-4 4s1.79 4 4 4 4-1.79 4-4V7h4V3h-6z"
                    color: parent.active ? fs.accent : fs.text_main
                }
            }
            RoundButton {
                objectName: "toggle_quality"
                active: fs.panel === "quality"
                Accessible.name: I18n.menu_quality
                onClicked: fs.toggle_panel("quality")
                Text {
                    anchors.centerIn: parent
                    text: "HD"
                    font.pixelSize: 14
                    color: parent.active ? fs.accent : fs.text_main
                }
            }
            RoundButton {
                objectName: "toggle_party"
                active: fs.panel === "party"
                Accessible.name: "Watch party"
                onClicked: fs.toggle_panel("party")
                PathIcon {
                    x: 10; y: 10; width: 22; height: 22
                    path: "M16 11c1.66 0 2.99-1.34 2.99-3S17.66 5 16 5c-1.66 0-3 1.34-3 3s1.34 3 3 3zm-8 0c1.66 0 2.99-1.34 2.99-3S9.66 5 8 5C6.34 5 5 6.34 5 8s1.34 3 3 3zm0 2c-2.33 0-7 1.17-7 3.5V19h14v-2.5c0-2.33-4.67-3.5-7-3.5zm8 0c-.29 0-.62.02-.97.05 1.16.84 1.97 1.97 1.97 3.45V19h6v-2.5c0-2.33-4.67-3.5-7-3.5z"
                    color: parent.active ? fs.accent : fs.text_main
                }
            }
        }
    }

    // 5: reactions picker.
    Loader {
        objectName: "reaction_picker"
        active: PartyUi.in_room && !PartyUi.pending
        x: (fs.width - 300) / 2
        y: bottom_panel.y - 34
        sourceComponent: Rectangle {
            objectName: "reaction_pill"
            width: 300
            height: 40
            radius: 20
            color: "#F2121316"
            border.width: 1
            border.color: "#3A3F4C"
            opacity: fs.controls_visible ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.Linear } }
            Row {
                x: 6
                Repeater {
                    model: ["laugh", "love", "wow", "sad", "scared", "angry", "fire", "clap"]
                    Rectangle {
                        id: reaction
                        objectName: "reaction_" + modelData
                        required property string modelData
                        width: 36
                        height: 40
                        radius: 18
                        color: reaction_area.containsMouse ? "#24FFFFFF" : "transparent"
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData
                        // Stands in for the party UI's emoji image until it lands.
                        Text {
                            x: 6
                            y: 8
                            width: 24
                            height: 24
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            text: reaction.modelData.slice(0, 1).toUpperCase()
                            font.pixelSize: 14
                            font.weight: 700
                            color: fs.text_main
                        }
                        MouseArea {
                            id: reaction_area
                            anchors.fill: parent
                            enabled: fs.controls_visible
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: {
                                fs.activity()
                                PartyUi.react(reaction.modelData)
                            }
                        }
                    }
                }
            }
        }
    }

    // 6: bottom panel.
    Item {
        id: bottom_panel
        objectName: "bottom_panel"
        width: fs.width
        height: 120
        y: fs.controls_visible ? fs.height - 120 : fs.height
        Behavior on y { NumberAnimation { duration: fs.slide_ms; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.2, 0, 0, 1, 1, 1] } }
        Rectangle {
            anchors.fill: parent
            gradient: Gradient {
                GradientStop { position: 0; color: "#00000000" }
                GradientStop { position: 1; color: "#F2000000" }
            }
        }
        MouseArea { id: bar_hover_2; anchors.fill: parent; hoverEnabled: true; onPositionChanged: mouse => fs.pointer_moved(bar_hover_2, mouse.x, mouse.y) }
        Column {
            x: 26
            y: 16
            width: parent.width - 52
            spacing: 10

            // Seek row.
            Row {
                id: seek_row
                width: parent.width
                height: 20
                spacing: 16
                Text {
                    objectName: "position_label"
                    width: 56
                    height: 20
                    verticalAlignment: Text.AlignVCenter
                    text: fs.dragging ? Fmt.hms(fs.hover_pos * Root.duration) : Root.position_text
                    textFormat: Text.PlainText
                    font.pointSize: fs.px(13.5)
                    font.weight: 600
                    color: fs.dragging ? fs.accent : fs.text_main
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Item {
                    id: bar
                    objectName: "seek_bar"
                    width: Math.max(0, seek_row.width - 56 * 2 - 32)
                    height: 20
                    readonly property bool hover_active: bar_area.containsMouse || fs.dragging
                    readonly property real fill_pos: fs.dragging ? fs.hover_pos
                        : (Root.duration > 0 ? fs.clamp01(Root.position / Root.duration) : 0)
                    property real track: hover_active ? 7 : 4
                    Behavior on track { NumberAnimation { duration: 100; easing.type: Easing.Linear } }
                    property real thumb: fs.dragging ? 18 : 14
                    Behavior on thumb { NumberAnimation { duration: 100; easing.type: Easing.Linear } }

                    function sync_hover() {
                        const v = bar_area.mouseX / Math.max(width, 1)
                        fs.hover_pos = isNaN(v) ? 0 : Math.max(Math.min(v, 1), 0)
                    }

                    Rectangle {
                        objectName: "track"
                        width: bar.width
                        height: bar.track
                        y: (20 - height) / 2
                        radius: 3.5
                        color: "#2EFFFFFF"
                        Rectangle {
                            objectName: "hover_fill"
                            width: bar.width * fs.hover_pos
                            height: bar.track
                            radius: 3.5
                            color: "#66FFFFFF"
                            opacity: bar.hover_active ? 1 : 0
                            Behavior on opacity { NumberAnimation { duration: 100; easing.type: Easing.Linear } }
                        }
                        Rectangle {
                            objectName: "played_fill"
                            width: bar.width * bar.fill_pos
                            height: bar.track
                            radius: 3.5
                            color: fs.accent
                        }
                    }
                    Rectangle {
                        objectName: "thumb"
                        x: bar.width * bar.fill_pos - bar.thumb / 2
                        y: (20 - bar.thumb) / 2
                        width: bar.thumb
                        height: bar.thumb
                        Behavior on width { NumberAnimation { duration: 100; easing.type: Easing.Linear } }
                        Behavior on height { NumberAnimation { duration: 100; easing.type: Easing.Linear } }
                        radius: width / 2
                        color: fs.accent
                        opacity: bar.hover_active ? 1 : 0
                        Behavior on opacity { NumberAnimation { duration: 100; easing.type: Easing.Linear } }
                    }
                    Loader {
                        objectName: "bubble_loader"
                        active: bar.hover_active
                        sourceComponent: Rectangle {
                            id: bubble
                            objectName: "bubble"
                            readonly property real w: bubble_text.implicitWidth + 18
                            width: w
                            height: 28
                            y: -38
                            x: Math.max(Math.min(bar.width * fs.hover_pos - w / 2, bar.width - w), 0)
                            radius: 8
                            color: "#16181F"
                            border.width: 1
                            border.color: fs.dragging ? fs.accent : "#2A2E39"
                            Behavior on border.color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
                            ShadowBox {
                                z: -1
                                x: -inset
                                y: -inset
                                width: parent.width + 2 * inset
                                height: parent.height + 2 * inset
                                inset: 24
                                radius: 8
                                blur: 16
                                color: "#CC000000"
                            }
                            Text {
                                id: bubble_text
                                objectName: "bubble_text"
                                anchors.centerIn: parent
                                text: Fmt.hms(fs.hover_pos * Root.duration)
                                font.pixelSize: 13
                                font.weight: 700
                                color: fs.text_main
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                        }
                    }
                    MouseArea {
                        id: bar_area
                        objectName: "seek_area"
                        x: 0
                        y: -8
                        width: bar.width
                        height: 36
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        acceptedButtons: Qt.LeftButton
                        onPressed: {
                            bar.sync_hover()
                            fs.activity()
                            fs.dragging = true
                        }
                        onReleased: {
                            if (fs.dragging) {
                                fs.dragging = false
                                Root.seek_to(fs.hover_pos * Root.duration)
                            }
                            fs.activity()
                        }
                        onCanceled: fs.dragging = false
                        onMouseXChanged: {
                            bar.sync_hover()
                            fs.activity()
                        }
                    }
                }
                Text {
                    objectName: "duration_label"
                    width: 56
                    height: 20
                    verticalAlignment: Text.AlignVCenter
                    text: Root.duration_text
                    textFormat: Text.PlainText
                    font.pointSize: fs.px(13.5)
                    font.weight: 600
                    color: fs.text_dim
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            // Control row.
            Row {
                id: control_row
                width: parent.width
                height: 44
                spacing: 10
                RoundButton {
                    objectName: "play_button"
                    size: 44
                    base: fs.accent
                    hover_fill: fs.accent_hover
                    Accessible.name: Root.playing ? "Pause" : "Play"
                    onClicked: {
                        fs.activity()
                        Root.toggle_play()
                    }
                    Loader {
                        anchors.fill: parent
                        sourceComponent: Root.playing ? pause_sign : play_sign
                    }
                    Component {
                        id: play_sign
                        Item {
                            objectName: "play_sign"
                            PathIcon { x: 13; y: 12; width: 20; height: 20; path: "M8 5v14l11-7z"; color: "#FFFFFF" }
                        }
                    }
                    Component {
                        id: pause_sign
                        Item {
                            objectName: "pause_sign"
                            Rectangle { x: 14.5; y: 14; width: 5; height: 16; radius: 1.5; color: "#FFFFFF" }
                            Rectangle { x: 24.5; y: 14; width: 5; height: 16; radius: 1.5; color: "#FFFFFF" }
                        }
                    }
                }
                RoundButton {
                    objectName: "mute_button"
                    Accessible.name: "Mute"
                    onClicked: {
                        fs.activity()
                        Root.toggle_mute()
                    }
                    Rectangle { x: 12; y: 17; width: 5; height: 8; radius: 1; color: fs.text_main }
                    PathIcon {
                        x: 0; y: 0; width: 42; height: 42
                        view_size: 42
                        path: "M16 17L23 11L23 31L16 25Z"
                        color: fs.text_main
                    }
                    Text {
                        objectName: "mute_mark"
                        x: 25
                        height: 42
                        verticalAlignment: Text.AlignVCenter
                        text: Root.muted ? "×" : ")"
                        font.pixelSize: Root.muted ? 16 : 15
                        font.weight: 700
                        color: Root.muted ? fs.accent : fs.text_main
                    }
                }
                Item {
                    width: 110
                    height: 44
                    VolumeBar {
                        objectName: "volume_bar"
                        y: (44 - 24) / 2
                        value: Root.muted ? 0 : Root.volume
                        onChanged: v => {
                            fs.activity()
                            Root.set_volume(v)
                        }
                    }
                }
                Item {
                    width: Math.max(0, control_row.width - 44 - 42 - 110 - 42 - 40)
                    height: 1
                }
                RoundButton {
                    objectName: "fullscreen_button"
                    Accessible.name: "Full screen"
                    onClicked: {
                        fs.activity()
                        Root.toggle_fullscreen()
                    }
                    // Four corner marks, outer corners at (13,13), (29,13), (13,29), (29,29).
                    Repeater {
                        model: [[13, 13, 1, 1], [29, 13, -1, 1], [13, 29, 1, -1], [29, 29, -1, -1]]
                        Item {
                            required property var modelData
                            Rectangle {
                                x: modelData[2] > 0 ? modelData[0] : modelData[0] - 7
                                y: modelData[3] > 0 ? modelData[1] : modelData[1] - 2
                                width: 7; height: 2; color: fs.text_main
                            }
                            Rectangle {
                                x: modelData[2] > 0 ? modelData[0] : modelData[0] - 2
                                y: modelData[3] > 0 ? modelData[1] : modelData[1] - 7
                                width: 2; height: 7; color: fs.text_main
                            }
                        }
                    }
                }
            }
        }
    }

    // 7: skip button.
    Item {
        id: skip
        objectName: "skip_button"
        readonly property bool shown: Root.skip_label !== ""
        readonly property real progress: {
            const v = (Root.position - Root.skip_start) / Math.max(Root.skip_end - Root.skip_start, 0.001)
            return fs.clamp01(v)
        }
        opacity: shown ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.Linear } }
        visible: opacity > 0
        width: skip_row.implicitWidth
        height: 46
        x: fs.width - width - 32
        y: fs.controls_visible ? fs.height - 174 : fs.height - 86
        Behavior on y { NumberAnimation { duration: fs.slide_ms; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.2, 0, 0, 1, 1, 1] } }
        Accessible.role: Accessible.Button
        Accessible.name: fs.last_skip_label
        Rectangle {
            id: skip_body
            anchors.fill: parent
            radius: 8
            color: "#736E0408"
            border.width: 1
            border.color: skip_area.containsMouse ? "#B3FF1E1E" : "#B3E50914"
            Behavior on border.color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
            clip: true
            Rectangle {
                objectName: "skip_fill"
                width: skip.width * skip.progress
                height: 46
                radius: 8
                color: skip_area.containsMouse ? "#8CFF1E1E" : "#8CE50914"
                Behavior on width { NumberAnimation { duration: 300; easing.type: Easing.Linear } }
                Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
            }
        }
        Row {
            id: skip_row
            leftPadding: 18
            rightPadding: 20
            spacing: 10
            height: 46
            PathIcon {
                objectName: "skip_icon"
                y: 14
                width: 18
                height: 18
                path: Root.skip_is_next ? "M6 18l8.5-6L6 6v12zM16 6v12h2V6h-2z" : "M8 5v14l11-7z"
                color: "#FFFFFF"
            }
            Text {
                objectName: "skip_text"
                height: 46
                verticalAlignment: Text.AlignVCenter
                text: fs.last_skip_label
                textFormat: Text.PlainText
                font.pixelSize: 15
                font.weight: 600
                color: "#FFFFFF"
            }
        }
        MouseArea {
            id: skip_area
            anchors.fill: parent
            enabled: skip.shown
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onPositionChanged: mouse => fs.pointer_moved(skip_area, mouse.x, mouse.y)
            onClicked: {
                Root.skip_marker()
                fs.forceActiveFocus()
            }
        }
    }

    // 8: watch-party overlay; the party UI's own item takes this place.
    Item {
        objectName: "party_overlay"
        anchors.fill: parent
        property bool panel_open: fs.panel === "party"
    }

    // 9: watch-party panel.
    Loader {
        objectName: "party_panel"
        active: fs.panel === "party"
        x: fs.width - 356
        y: 84
        width: 340
        height: Math.min(520, fs.height * 0.72)
        sourceComponent: Rectangle {
            radius: 12
            color: "#14161A"
            border.width: 1
            border.color: "#33FFFFFF"
            clip: true
            PartyPanel { anchors.fill: parent }
        }
    }

    // 10: track picker.
    Loader {
        id: picker_loader
        objectName: "track_picker"
        active: fs.panel !== "" && fs.panel !== "party"
        x: fs.width - 356
        y: 84
        sourceComponent: Rectangle {
            id: picker
            objectName: "picker_body"
            readonly property string which: fs.panel
            width: 340
            height: Math.min(content.implicitHeight + 36, fs.height * 0.72)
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
                        color: fs.accent
                    }
                    Item { width: 1; height: 6 }
                    Column {
                        width: 304
                        spacing: 2
                        Repeater {
                            model: picker.which === "audio" ? Root.audio_tracks
                                : picker.which === "subs" ? Root.subtitle_tracks : Root.video_tracks
                            TrackRow {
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
                                    fs.panel = ""
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // 11: buffering spinner.
    Loader {
        objectName: "buffering_spinner"
        active: Root.player_buffering && !Root.player_loading
        x: (fs.width - 56) / 2
        y: (fs.height - 56) / 2
        sourceComponent: QmSpinner {}
    }

    // 12: network-wait line.
    Loader {
        objectName: "network_wait"
        active: Root.player_buffering && Root.player_net_wait && !Root.player_loading
        y: fs.height / 2 + 44
        sourceComponent: Text {
            objectName: "network_text"
            x: (fs.width - implicitWidth) / 2
            text: I18n.waiting_network
            font.pixelSize: 15
            font.weight: 600
            color: fs.text_main
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // 13: toast.
    Loader {
        objectName: "toast"
        active: Root.player_toast !== ""
        y: fs.height - 190
        sourceComponent: Rectangle {
            objectName: "toast_box"
            x: (fs.width - width) / 2
            width: Math.max(0, Math.min(toast_text.implicitWidth + 36, fs.width - 80))
            height: toast_text.implicitHeight + 22
            radius: 10
            color: "#E6000000"
            border.width: 1
            border.color: "#33FFFFFF"
            clip: true
            Accessible.role: Accessible.StaticText
            Accessible.name: Root.player_toast
            Text {
                id: toast_text
                width: Math.min(implicitWidth, parent.width - 36)
                x: (parent.width - width) / 2
                y: (parent.height - implicitHeight) / 2
                text: Root.player_toast
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 14
                font.weight: 600
                color: fs.text_main
            }
        }
    }

    // 14: repaint pump: a colour that changes each frame keeps the window redrawing while playing.
    Loader {
        objectName: "repaint_pump"
        active: Root.playing
        sourceComponent: Item {
            opacity: 0.003
            Rectangle {
                id: pump
                width: 1
                height: 1
                property bool odd: false
                color: odd ? "#000001" : "#000002"
                FrameAnimation {
                    running: true
                    onTriggered: pump.odd = !pump.odd
                }
            }
        }
    }

    // 15: debug heads-up lines.
    Loader {
        objectName: "debug_hud"
        active: Root.debug_hud
        x: 18
        y: 18
        sourceComponent: Rectangle {
            id: hud
            objectName: "hud_panel"
            readonly property var palette: ["#FFFFFF", "#9CDCFE", "#B5E8A8", "#F0D98C", "#D7B4F3", "#A0A0A0", "#FF8A7A", "#707070"]
            property real natural_w: 0
            // Consolas where installed, else a monospace stand-in.
            readonly property string mono: fs.mono_family()
            width: Math.max(0, Math.min(natural_w + 28, fs.width - 36))
            height: Math.max(0, Math.min(hud_rows.implicitHeight + 20, fs.height - 36))
            radius: 8
            color: "#C8000000"
            border.width: 1
            border.color: "#1AFFFFFF"
            clip: true
            function measure() {
                let w = 0
                for (let i = 0; i < hud_rows.children.length; ++i) {
                    const c = hud_rows.children[i]
                    if (c.natural !== undefined) w = Math.max(w, c.natural)
                }
                natural_w = w
            }
            Column {
                id: hud_rows
                x: 14
                y: 10
                spacing: 2
                Repeater {
                    model: Root.debug_lines
                    Text {
                        objectName: "hud_line"
                        readonly property int tone_value: model.tone
                        readonly property real natural: implicitWidth
                        onNaturalChanged: hud.measure()
                        Component.onDestruction: Qt.callLater(hud.measure)
                        width: Math.max(0, hud.width - 28)
                        text: model.text
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.family: hud.mono
                        font.pointSize: fs.px(12.5)
                        font.weight: tone_value === 0 ? 700 : 400
                        color: tone_value >= 0 && tone_value <= 7 ? hud.palette[tone_value] : "transparent"
                    }
                }
            }
        }
    }

    // 16: loading and error overlay.
    Loader {
        objectName: "error_overlay"
        active: Root.player_loading
        anchors.fill: parent
        sourceComponent: Rectangle {
            color: "#E6000000"
            // Absorbs the pointer; movement still counts as activity so the cursor comes back.
            MouseArea {
                id: absorb_area
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.AllButtons
                onPositionChanged: mouse => fs.pointer_moved(absorb_area, mouse.x, mouse.y)
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                spacing: 22
                Loader {
                    objectName: "overlay_spinner"
                    active: !Root.player_error
                    visible: active
                    x: (parent.width - 56) / 2
                    width: 56
                    height: active ? 56 : 0
                    sourceComponent: QmSpinner {}
                }
                Loader {
                    objectName: "overlay_warning"
                    active: Root.player_error
                    visible: active
                    width: parent.width
                    height: active ? implicitHeight : 0
                    sourceComponent: Text {
                        text: "⚠"
                        horizontalAlignment: Text.AlignHCenter
                        font.pixelSize: 34
                        color: "#FF5C5C"
                    }
                }
                Text {
                    objectName: "overlay_status"
                    width: parent.width
                    text: Root.player_status
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.pointSize: fs.px(14.5)
                    font.weight: 600
                    color: Root.player_error ? "#FF5C5C" : "#9AA0AB"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Loader {
                    objectName: "overlay_buttons"
                    active: Root.player_error
                    visible: active
                    anchors.horizontalCenter: parent.horizontalCenter
                    height: active ? 44 : 0
                    sourceComponent: Row {
                        spacing: 12
                        height: 44
                        Rectangle {
                            objectName: "retry_button"
                            width: retry_text.implicitWidth + 48
                            height: 44
                            radius: 8
                            color: retry_area.containsMouse ? fs.accent_hover : fs.accent
                            Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
                            Accessible.role: Accessible.Button
                            Accessible.name: I18n.try_again
                            Accessible.onPressAction: Root.retry_playback()
                            Text {
                                id: retry_text
                                anchors.centerIn: parent
                                text: I18n.try_again
                                font.pixelSize: 15
                                font.weight: 600
                                color: fs.text_main
                            }
                            MouseArea {
                                id: retry_area
                                anchors.fill: parent
                                hoverEnabled: true
                                cursorShape: Qt.PointingHandCursor
                                onPositionChanged: mouse => fs.pointer_moved(retry_area, mouse.x, mouse.y)
                                onClicked: Root.retry_playback()
                            }
                        }
                        Rectangle {
                            objectName: "overlay_back_button"
                            width: back_text.implicitWidth + 48
                            height: 44
                            radius: 8
                            color: back_area.containsMouse ? "#14FFFFFF" : "transparent"
                            border.width: 1
                            border.color: "#3A3F4C"
                            Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
                            Accessible.role: Accessible.Button
                            Accessible.name: I18n.back
                            Accessible.onPressAction: Root.back()
                            Text {
                                id: back_text
                                anchors.centerIn: parent
                                text: I18n.back
                                font.pixelSize: 15
                                font.weight: 600
                                color: fs.text_main
                            }
                            MouseArea {
                                id: back_area
                                anchors.fill: parent
                                hoverEnabled: true
                                cursorShape: Qt.PointingHandCursor
                                onPositionChanged: mouse => fs.pointer_moved(back_area, mouse.x, mouse.y)
                                onClicked: Root.back()
                            }
                        }
                    }
                }
            }
        }
    }
}
