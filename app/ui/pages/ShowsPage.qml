// Shows tab body (a placeholder until its owner builds the page).
import QtQuick

Item {
    objectName: "shows_page"
}
