// The hero's action row: Play, My List and the more button, 12 apart from
// the left; a button that has no reason to exist takes no room.
import QtQuick
import Quellmont

Row {
    id: row
    objectName: "detail_action_row"
    height: 44
    spacing: 12
    // No button, no room.
    visible: Root.detail_play_id !== 0 || (!Root.detail_loading && Root.detail_status === "")

    Loader {
        objectName: "detail_play"
        active: Root.detail_play_id !== 0
        visible: active
        sourceComponent: Component { DetailPlayButton {} }
    }
    Loader {
        objectName: "detail_list"
        active: !Root.detail_loading && Root.detail_status === ""
        visible: active
        sourceComponent: Component { DetailListButton {} }
    }
    Loader {
        objectName: "detail_more"
        active: !Root.detail_loading && Root.detail_status === ""
                && (Root.detail_mark_label !== "" || Root.detail_has_progress)
        visible: active
        sourceComponent: Component { DetailMoreButton {} }
    }
}
