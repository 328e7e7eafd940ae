// The player page: the video frame with the controls, skip button, side
// panels and status overlays layered over it. Everything shown comes from
// Root; everything the user does goes out as a Root callback. The layers
// live in pages/player; this file holds the page's state, its timers, the
// keys and the paint order.
import QtQuick
import QtQuick.Window
import Quellmont

// The loaders' components read the page's state by its id.
// qmllint disable unqualified
FocusScope {
    id: fs
    objectName: "player_screen"
    focus: true

    // Page state.
    property string panel: ""
    property bool controls_visible: true
    property alias dragging: bottom_panel.dragging
    property alias hover_pos: bottom_panel.hover_pos
    property string last_skip_label: ""
    // Timer intervals (tests shorten them).
    property int hide_interval: 3500
    property int toast_interval: 4000

    property bool ready: false
    readonly property int slide_ms: 200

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
    // A focused item that went away, a popup or a dialog that closed: the
    // window gives the keys back to the page (AppWindow).

    Component.onCompleted: {
        // The page's animations step with the video's frames.
        AnimationClock.pace()
        fs.forceActiveFocus()
        Root.video_size_changed(width, height)
        if (Root.skip_label !== "") last_skip_label = Root.skip_label
        ready = true
    }
    Component.onDestruction: {
        AnimationClock.unpace()
        // Leaving by another route than back must not leave the cursor hidden.
        if (!controls_visible) Root.controls_visible_changed(true)
    }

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
        const enter = key === Qt.Key_Return || key === Qt.Key_Enter
        // The error page: Enter tries again (Escape goes back, below).
        if (enter && Root.player_loading && Root.player_error) Root.retry_playback()
        else if (enter && Root.skip_label !== "") Root.skip_marker()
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

    // 1: background.
    Rectangle {
        objectName: "page_background"
        anchors.fill: parent
        color: "#000000"
    }

    // 2: the video: the player's ring image drawn by the GPU surface item.
    Item {
        objectName: "video_layer"
        anchors.fill: parent
        VideoSurface {
            objectName: "video_surface"
            anchors.fill: parent
            frame: Root.video_frame
            onFrame_changed: AnimationClock.video_frame()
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
    TopBar {
        width: fs.width
        y: fs.controls_visible ? 0 : -96
        slide_ms: fs.slide_ms
        panel: fs.panel
        onToggle_panel: name => fs.toggle_panel(name)
        onPointer_moved: (source, x, y) => fs.pointer_moved(source, x, y)
    }

    // 5: reactions picker.
    Loader {
        objectName: "reaction_picker"
        active: PartyUi.in_room && !PartyUi.pending
        x: (fs.width - 300) / 2
        y: bottom_panel.y - 34
        sourceComponent: ReactionsPill {
            shown: fs.controls_visible
            onReacted: name => {
                fs.activity()
                PartyUi.react(name)
            }
        }
    }

    // 6: bottom panel.
    BottomPanel {
        id: bottom_panel
        width: fs.width
        y: fs.controls_visible ? fs.height - 120 : fs.height
        slide_ms: fs.slide_ms
        onUser_activity: fs.activity()
        onPointer_moved: (source, x, y) => fs.pointer_moved(source, x, y)
    }

    // 7: skip button.
    SkipButton {
        x: fs.width - width - 32
        y: fs.controls_visible ? fs.height - 174 : fs.height - 86
        slide_ms: fs.slide_ms
        label: fs.last_skip_label
        onPointer_moved: (source, x, y) => fs.pointer_moved(source, x, y)
        onClicked: {
            Root.skip_marker()
            fs.forceActiveFocus()
        }
    }

    // 8: watch-party overlay.
    PartyOverlay {
        x: 0
        y: 0
        width: fs.width
        height: fs.height
        party_panel_open: fs.panel === "party"
    }

    // 9: watch-party panel.
    Loader {
        objectName: "party_panel"
        active: fs.panel === "party"
        x: fs.width - 376
        y: 84
        width: 360
        // The panel's body height plus 36; read from the item, as the loader's own
        // implicit height falls back to its height while the panel is created.
        height: item ? Math.min((item as Item).implicitHeight + 36, 640) : 0
        sourceComponent: PartyPanel {
            can_create: true
            onClose: {
                fs.panel = ""
                fs.forceActiveFocus()
            }
        }
    }

    // 10: track picker.
    Loader {
        objectName: "track_picker"
        active: fs.panel !== "" && fs.panel !== "party"
        x: fs.width - 356
        y: 84
        sourceComponent: TrackPicker {
            which: fs.panel
            max_height: fs.height * 0.72
            onChosen: fs.panel = ""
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
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // 13: toast. Over the loading and error overlay while that shows, below
    // its buttons: a notice given then (a side-loaded file) is read, not hidden.
    Loader {
        objectName: "toast"
        active: Root.player_toast !== ""
        readonly property real overlay_bottom: error_overlay.item ? (error_overlay.item as ErrorOverlay).content_bottom : 0
        z: error_overlay.item ? 1 : 0
        y: Math.max(fs.height - 190, overlay_bottom + 18)
        sourceComponent: Toast {
            text: Root.player_toast
            page_width: fs.width
        }
    }

    // 14: debug heads-up lines.
    Loader {
        objectName: "debug_hud"
        active: Root.debug_hud
        x: 18
        y: 18
        sourceComponent: HudPanel {
            max_width: fs.width - 36
            max_height: fs.height - 36
        }
    }

    // 15: loading and error overlay.
    Loader {
        id: error_overlay
        objectName: "error_overlay"
        active: Root.player_loading
        anchors.fill: parent
        sourceComponent: ErrorOverlay {
            onPointer_moved: (source, x, y) => fs.pointer_moved(source, x, y)
        }
    }
}
