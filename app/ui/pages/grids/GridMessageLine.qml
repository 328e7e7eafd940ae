// A grid tab's message (empty result, error) centred in its room; the page
// says whether it wraps. The text is the service's, shown as it is.
import QtQuick

Text {
    objectName: "grid_message"
    property bool wrap: false
    textFormat: Text.PlainText
    color: "#9AA0AB"
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    wrapMode: wrap ? Text.WordWrap : Text.NoWrap
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
