// The title detail page: backdrop, top bar, and a scroll area holding the hero
// (poster, texts, tags, history, actions, status) and the lower sections, with
// the loading overlay over everything. It shows Root properties only; every
// optional element exists only while its condition holds.
import QtQuick
import QtQuick.Controls
import Quellmont

FocusScope {
    id: page
    objectName: "detail_screen"
    focus: true

    // For the lower sections: the scrolled content's width, its offset (0 at
    // the top, negative when scrolled down) and the visible height.
    readonly property real page_width: flick.contentWidth
    readonly property real page_scroll_y: -flick.contentY
    readonly property real page_visible_height: scroll.height
    // The width every lower section and heading gets.
    readonly property real section_width: page_width - 108
    // The vertical scroller, for the rows that hand it vertical wheel turns.
    readonly property Flickable scroller: flick

    Component.onCompleted: page.forceActiveFocus()

    // Escape by its text, whatever the modifiers; everything else travels on.
    Keys.onPressed: (event) => {
        if (event.text === "\u001b") {
            event.accepted = true
            Root.detail_back()
        } else {
            event.accepted = false
        }
    }

    Rectangle {
        objectName: "detail_background"
        anchors.fill: parent
        color: Theme.background

        Loader {
            objectName: "detail_backdrop"
            x: 0
            y: 0
            width: page.width
            height: page.height
            active: Root.detail_has_backdrop
            sourceComponent: Component { DetailBackdrop {} }
        }

        DetailTopBar {
            x: 0
            y: 0
            width: page.width
            title: Root.detail_title
        }

        ScrollView {
            id: scroll
            objectName: "detail_scroll"
            x: 0
            y: 64
            width: Math.max(page.width, 50)
            height: Math.max(page.height - 64, 50)
            clip: true

            Flickable {
                id: flick
                objectName: "detail_flick"
                boundsBehavior: Flickable.StopAtBounds
                contentWidth: Math.max(scroll.width, content.min_width)
                contentHeight: Math.max(scroll.height, content.height)

                DetailContent {
                    id: content
                    width: flick.contentWidth
                    scroller: flick
                    scroll_y: page.page_scroll_y
                    visible_height: page.page_visible_height
                }
            }
        }

        Loader {
            objectName: "detail_loading_overlay"
            x: 0
            y: 0
            width: page.width
            height: page.height
            active: Root.detail_loading
            sourceComponent: Component { LoadingOverlay {} }
        }
    }
}
