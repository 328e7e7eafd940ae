// The technical tags under the hero title, packed from the left 6 apart and
// wrapped onto more lines (6 apart) when they do not fit the width given;
// each exists only while it has something to say.
import QtQuick
import Quellmont

// The loaders' components read this file's ids.
// qmllint disable unqualified

Flow {
    id: row
    objectName: "info_tag_row"
    spacing: 6
    // All tags on one line.
    readonly property real natural_width: {
        let w = 0
        let n = 0
        for (let i = 0; i < children.length; ++i) {
            const c = children[i]
            if (!c.visible || c.width <= 0) continue
            w += c.width
            n += 1
        }
        return w + Math.max(0, n - 1) * spacing
    }

    readonly property string speaker: "M3 9v6h4l5 5V4L7 9H3zm13.5 3c0-1.77-1.02-3.29-2.5-4.03v8.05c1.48-.73 2.5-2.25 2.5-4.02zM14 3.23v2.06c2.89.86 5 3.54 5 6.71s-2.11 5.85-5 6.71v2.06c4.01-.91 7-4.49 7-8.77s-2.99-7.86-7-8.77z"
    readonly property string caption: "M19 4H5c-1.11 0-2 .9-2 2v12c0 1.1.89 2 2 2h14c1.1 0 2-.9 2-2V6c0-1.1-.9-2-2-2zm-8 7H9.5v-.5h-2v3h2V13H11v1c0 .55-.45 1-1 1H7c-.55 0-1-.45-1-1v-4c0-.55.45-1 1-1h3c.55 0 1 .45 1 1v1zm7 0h-1.5v-.5h-2v3h2V13H18v1c0 .55-.45 1-1 1h-3c-.55 0-1-.45-1-1v-4c0-.55.45-1 1-1h3c.55 0 1 .45 1 1v1z"

    Loader {
        objectName: "tag_quality"
        active: Root.detail_quality !== ""
        visible: active
        sourceComponent: Component { InfoTag { text: Root.detail_quality; max_width: row.width } }
    }
    Loader {
        objectName: "tag_dv"
        active: Root.detail_dolby_vision
        visible: active
        sourceComponent: Component { InfoTag { text: "DV"; max_width: row.width } }
    }
    Loader {
        objectName: "tag_hdr"
        active: Root.detail_hdr
        visible: active
        sourceComponent: Component { InfoTag { text: "HDR"; max_width: row.width } }
    }
    Loader {
        objectName: "tag_audio_format"
        active: Root.detail_audio_format !== ""
        visible: active
        sourceComponent: Component { InfoTag { text: Root.detail_audio_format; max_width: row.width } }
    }
    Loader {
        objectName: "tag_audio_langs"
        active: Root.detail_audio_langs !== ""
        visible: active
        sourceComponent: Component { InfoTag { text: Root.detail_audio_langs; icon: row.speaker; max_width: row.width } }
    }
    Loader {
        objectName: "tag_subtitle_langs"
        active: Root.detail_subtitle_langs !== ""
        visible: active
        sourceComponent: Component { InfoTag { text: Root.detail_subtitle_langs; icon: row.caption; max_width: row.width } }
    }
}
