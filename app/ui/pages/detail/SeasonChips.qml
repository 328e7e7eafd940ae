// One chip per season, 6 apart, the chosen one marked; a click (also on the
// chosen chip) asks for that season. Scrolls sideways under its arrows.
import QtQuick
import Quellmont

DetailRow {
    id: row
    objectName: "season_chips"
    height: 42
    arrow_size: 34
    glyph_size: 18
    step: 400
    content_width: chips.implicitWidth

    Row {
        id: chips
        spacing: 6
        Repeater {
            model: Root.seasons
            delegate: Chip {
                objectName: "season_chip"
                required property int id
                required property string label
                width: implicitWidth
                text: label
                selected: id === Root.selected_season
                onClicked: Root.select_season(id)
            }
        }
    }
}
