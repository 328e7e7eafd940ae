// The 440-px hero of the home page: one layer per slide that fades in while
// current, the scrims, the current slide's texts and buttons, and the dots.
// Writes only Root.hero_index (timer and dots).
import QtQuick
import QtQuick.Layouts
import QtQuick.Shapes
import Quellmont

Item {
    id: hero
    objectName: "hero_box"
    clip: true

    readonly property int count: slides.count
    // The current slide; an index outside the list reads as an empty slide.
    property int slideId: 0
    property string slideKind: ""
    property string slideTitle: ""
    property string slideMeta: ""
    property string slideOverview: ""
    readonly property real columnWidth: Math.min(width - 108, 680)

    function refresh() {
        const i = Root.hero_index
        const inside = i >= 0 && i < slides.count && slides.itemAt(i) !== null
        const s = inside ? slides.itemAt(i) : null
        slideId = s ? s["slideId"] : 0 // qmllint disable type
        slideKind = s ? s["slideKind"] : ""
        slideTitle = s ? s["slideTitle"] : ""
        slideMeta = s ? s["slideMeta"] : ""
        slideOverview = s ? s["slideOverview"] : ""
    }
    // The next slide, wrapping; a non-number becomes 0.
    function nextIndex(index, n) {
        let r = (index + 1) % n
        if (r < 0) r += n
        return isNaN(r) ? 0 : r
    }
    Connections {
        target: Root
        function onHero_indexChanged() { hero.refresh() } // qmllint disable type
    }

    Repeater {
        id: slides
        model: Root.hero_slides
        onCountChanged: { hero.refresh(); timer.follow() }
        onItemAdded: hero.refresh()
        delegate: Item {
            id: layer
            objectName: "slide_layer"
            required property int index
            required property var model
            readonly property int slideId: model.id
            readonly property string slideKind: model.kind
            readonly property string slideTitle: model.title
            readonly property string slideMeta: model.meta
            readonly property string slideOverview: model.overview
            readonly property bool hasBackdrop: model.has_backdrop
            x: 0
            y: 0
            width: parent ? parent.width : 0
            height: 440
            opacity: index === Root.hero_index ? 1 : 0
            Behavior on opacity {
                NumberAnimation { duration: 600; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.2, 0, 0, 1, 1, 1] }
            }
            Picture {
                anchors.fill: parent
                // A hidden slide paints nothing and holds no texture.
                visible: layer.hasBackdrop && layer.opacity > 0
                cover: true
                image: layer.model.backdrop
                Accessible.role: Accessible.Graphic
            }
            Loader {
                anchors.fill: parent
                active: !layer.hasBackdrop
                sourceComponent: Component {
                    // 120°: from the top left towards the bottom right.
                    Shape {
                        id: placeholder
                        objectName: "slide_placeholder"
                        readonly property real len: Math.abs(width * 0.8660254) + Math.abs(height * 0.5)
                        ShapePath {
                            strokeWidth: -1
                            fillGradient: LinearGradient {
                                x1: placeholder.width / 2 - 0.8660254 * placeholder.len / 2
                                y1: placeholder.height / 2 - 0.5 * placeholder.len / 2
                                x2: placeholder.width / 2 + 0.8660254 * placeholder.len / 2
                                y2: placeholder.height / 2 + 0.5 * placeholder.len / 2
                                GradientStop { position: 0; color: "#1F222B" }
                                GradientStop { position: 1; color: "#0B0B0F" }
                            }
                            startX: 0
                            startY: 0
                            PathLine { x: placeholder.width; y: 0 }
                            PathLine { x: placeholder.width; y: placeholder.height }
                            PathLine { x: 0; y: placeholder.height }
                            PathLine { x: 0; y: 0 }
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "left_scrim"
        x: 0
        y: 0
        width: hero.width
        height: 440
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: "#F2000000" }
            GradientStop { position: 0.38; color: "#CC000000" }
            GradientStop { position: 0.72; color: "#33000000" }
            GradientStop { position: 1; color: "#00000000" }
        }
    }
    Rectangle {
        objectName: "bottom_scrim"
        x: 0
        y: 260
        width: hero.width
        height: 180
        gradient: Gradient {
            GradientStop { position: 0; color: "#00000000" }
            GradientStop { position: 1; color: "#0B0B0F" }
        }
    }

    ColumnLayout {
        objectName: "hero_text"
        x: 54
        y: 176
        width: hero.columnWidth
        height: 440
        spacing: 12
        Text {
            objectName: "hero_title"
            Layout.preferredWidth: hero.columnWidth
            text: hero.slideTitle
            font.pixelSize: 42
            font.weight: 900
            color: "#F5F6F8"
            elide: Text.ElideRight
            maximumLineCount: 1
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "hero_meta"
            Layout.preferredWidth: hero.columnWidth
            text: hero.slideMeta
            font.pixelSize: 14
            font.weight: 700
            color: "#E50914"
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "hero_overview"
            Layout.preferredWidth: hero.columnWidth
            Layout.preferredHeight: 42
            Layout.maximumHeight: 42
            text: hero.slideOverview
            font.pixelSize: 14
            color: "#9AA0AB"
            wrapMode: Text.WordWrap
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        RowLayout {
            objectName: "hero_buttons"
            Layout.preferredWidth: hero.columnWidth
            Layout.preferredHeight: 44
            spacing: 12
            HeroButton {
                objectName: "play_button"
                Layout.preferredWidth: implicitWidth
                Layout.preferredHeight: 44
                label: I18n.play
                iconPath: "M8 5v14l11-7z"
                idleColor: "#E50914"
                hoverColor: "#FF1E1E"
                onActivated: Root.open(hero.slideId, hero.slideKind)
            }
            HeroButton {
                objectName: "info_button"
                Layout.preferredWidth: implicitWidth
                Layout.preferredHeight: 44
                label: I18n.more_info
                iconPath: "M11 7h2v2h-2zm0 4h2v6h-2zm1-9C6.48 2 2 6.48 2 12s4.48 10 10 10 10-4.48 10-10S17.52 2 12 2zm0 18c-4.41 0-8-3.59-8-8s3.59-8 8-8 8 3.59 8 8-3.59 8-8 8z"
                idleColor: "#1F222B"
                hoverColor: "#2A2E39"
                onActivated: Root.open_detail(hero.slideId, hero.slideKind)
            }
            Item { Layout.fillWidth: true }
        }
        Item { Layout.fillHeight: true }
    }

    Row {
        objectName: "hero_dots"
        y: 406
        x: hero.count > 0 ? hero.width - 54 - (9 * hero.count + 8 * (hero.count - 1)) : hero.width - 54
        spacing: 8
        Repeater {
            model: hero.count
            delegate: Rectangle {
                objectName: "hero_dot"
                required property int index
                width: 9
                height: 9
                radius: 4.5
                color: index === Root.hero_index ? "#E50914" : "#52FFFFFF"
                Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.Linear } }
                MouseArea {
                    anchors.fill: parent
                    onClicked: Root.hero_index = parent.index
                }
            }
        }
    }

    Timer {
        id: timer
        objectName: "carousel_timer"
        interval: 8000
        repeat: true
        // Started when the list grows past one slide, stopped at one or none;
        // a running timer keeps its period.
        function follow() {
            if (slides.count > 1) {
                if (!running) start()
            } else {
                stop()
            }
        }
        onTriggered: Root.hero_index = hero.nextIndex(Root.hero_index, slides.count)
    }
    Component.onCompleted: { refresh(); timer.follow() }
}
