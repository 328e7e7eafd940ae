// One poster row of the home page: the heading and a strip of cards that
// pans sideways (drag, horizontal wheel) and never takes vertical wheel turns.
import QtQuick
import QtQuick.Layouts
import Quellmont

ColumnLayout {
    id: row
    objectName: "home_row"
    property real pageWidth: 0
    property string title: ""
    property var items: null
    // The page's vertical scroller, for the wheel turns a strip passes on.
    property Flickable page: null
    readonly property int count: cards.count
    readonly property real naturalStripWidth: count > 0 ? 152 * count + 14 * (count - 1) + 48 : 48
    readonly property real stripWidth: Math.min(pageWidth - 48, naturalStripWidth)
    readonly property real stripContentWidth: 166 * count + 48
    // Whether the row is within (or a card's height from) the page's view.
    readonly property bool inPageView: !page || (y + height >= page.contentY - 246
                                                 && y <= page.contentY + page.height + 246)

    spacing: 12
    // Preferred as narrow as the heading, never the page's width: the page
    // sizes itself from the rows' preferred widths, so a row that asked for
    // the page's width would keep the page as wide as it ever was.
    Layout.minimumWidth: 48 + heading.implicitWidth
    Layout.preferredWidth: 48 + heading.implicitWidth
    Layout.minimumHeight: 8 + heading.implicitHeight + 12 + 246

    Text {
        id: heading
        objectName: "row_heading"
        Layout.leftMargin: 48
        Layout.topMargin: 8
        Layout.preferredWidth: row.pageWidth - 48
        Layout.fillHeight: true
        Layout.alignment: Qt.AlignTop
        verticalAlignment: Text.AlignTop
        text: row.title
        font.pixelSize: 20
        font.weight: 700
        color: "#F5F6F8"
        wrapMode: Text.NoWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Flickable {
        id: strip
        objectName: "row_strip"
        Layout.leftMargin: 48
        Layout.preferredWidth: row.stripWidth
        Layout.minimumHeight: 246
        Layout.maximumHeight: 246
        Layout.preferredHeight: 246
        clip: true
        contentWidth: row.stripContentWidth
        contentHeight: 246
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        // Sideways turns move the strip (while it has more than fits);
        // vertical turns go on to the page.
        WheelHandler {
            target: null
            onWheel: (event) => {
                const dx = event.angleDelta.x
                const dy = event.angleDelta.y
                if (Math.abs(dx) > Math.abs(dy)) {
                    if (row.stripContentWidth > row.stripWidth)
                        strip.contentX = Math.max(0, Math.min(strip.contentWidth - strip.width, strip.contentX - dx))
                } else if (row.page) {
                    const f = row.page
                    f.contentY = Math.max(0, Math.min(f.contentHeight - f.height, f.contentY - dy))
                }
            }
        }
        Repeater {
            id: cards
            model: row.items
            delegate: PosterCard {
                objectName: "poster_card"
                required property int index
                required property var model
                x: 166 * index
                y: 6
                width: 152
                height: 228
                // qmllint disable unqualified
                inView: row.inPageView && x + width >= strip.contentX - 166
                        && x <= strip.contentX + strip.width + 166
                // qmllint enable unqualified
                item: model
                onClicked: Root.card_clicked(model.id, model.kind)
            }
        }
    }
}
