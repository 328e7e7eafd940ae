// Settings tab body (a placeholder until its owner builds the page).
import QtQuick

Item {
    objectName: "settings_page"
}
