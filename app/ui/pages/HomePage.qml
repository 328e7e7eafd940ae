// Home tab body (a placeholder until its owner builds the page).
import QtQuick

Item {
    objectName: "home_page"
}
