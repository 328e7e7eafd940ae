// Person page (a placeholder until its owner builds the page).
import QtQuick

Item {
    objectName: "person_screen"
}
