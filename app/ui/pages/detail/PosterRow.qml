// A strip of poster cards (the collection, More Like This), 14 apart,
// scrolling sideways under its arrows; a click opens that title.
import QtQuick
import Quellmont

DetailRow {
    id: row
    property var items: null
    readonly property int count: cards.count
    height: 210
    content_width: count > 0 ? 146 * count - 14 : 0

    Repeater {
        id: cards
        model: row.items
        delegate: PosterCard {
            objectName: "row_poster"
            required property int index
            required property var model
            x: 146 * index
            y: 0
            width: 132
            height: 198
            item: model
            onClicked: Root.open_detail(model.id, model.kind)
        }
    }
}
