// The home tab: the hero carousel, one poster row per Root.rows entry and a
// 28-px spacer, in one vertically scrolling page.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellmont

ScrollView {
    id: page_scroll
    objectName: "home_page"
    // The stack's minimum, not its implicit width: that one holds row parts
    // sized from the content width itself, so it would only ever grow.
    contentWidth: Math.max(page_scroll.availableWidth, page_stack.minimumWidth)
    contentHeight: Math.max(page_scroll.availableHeight, page_stack.implicitHeight)

    ColumnLayout {
        id: page_stack
        objectName: "page_stack"
        width: page_scroll.contentWidth
        height: page_scroll.contentHeight
        spacing: 6
        // Bumped whenever the repeater makes or drops a row, so the minimum
        // below also follows a reset that keeps the count.
        property int rowsRevision: 0
        // The widest minimum of the rows (the hero and the spacer have none).
        readonly property real minimumWidth: {
            void page_stack.rowsRevision;
            let w = 0;
            for (let i = 0; i < rows.count; ++i) {
                const r = rows.itemAt(i) as HomeRow;
                if (r)
                    w = Math.max(w, r.minimumWidth);
            }
            return w;
        }

        HeroCarousel {
            Layout.fillWidth: true
            Layout.preferredHeight: 440
            Layout.minimumHeight: 440
            Layout.maximumHeight: 440
        }
        Repeater {
            id: rows
            model: Root.rows
            onItemAdded: page_stack.rowsRevision++
            onItemRemoved: page_stack.rowsRevision++
            delegate: HomeRow {
                required property var model
                Layout.fillWidth: true
                Layout.fillHeight: true
                pageWidth: parent ? parent.width : 0
                page: page_scroll.contentItem as Flickable // qmllint disable unqualified
                title: model.title
                items: model.items
            }
        }
        Item {
            objectName: "bottom_spacer"
            Layout.fillWidth: true
            Layout.preferredHeight: 28
            Layout.minimumHeight: 28
            Layout.maximumHeight: 28
        }
    }
}
