// The home tab: the hero carousel, one poster row per Root.rows entry and a
// 28-px spacer, in one vertically scrolling page.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellmont

ScrollView {
    id: page_scroll
    objectName: "home_page"
    // The stack's implicit width is its widest heading (the rows prefer no
    // more), so the page follows the view both ways and scrolls sideways
    // only when the view is narrower than that.
    contentWidth: Math.max(page_scroll.availableWidth, page_stack.implicitWidth)
    contentHeight: Math.max(page_scroll.availableHeight, page_stack.implicitHeight)

    ColumnLayout {
        id: page_stack
        objectName: "page_stack"
        width: page_scroll.contentWidth
        height: page_scroll.contentHeight
        spacing: 6

        HeroCarousel {
            Layout.fillWidth: true
            Layout.preferredHeight: 440
            Layout.minimumHeight: 440
            Layout.maximumHeight: 440
        }
        Repeater {
            model: Root.rows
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
