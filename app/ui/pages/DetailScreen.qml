// Title detail page (a placeholder until its owner builds the page).
import QtQuick

Item {
    objectName: "detail_screen"
}
