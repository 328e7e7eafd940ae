// Search tab body (a placeholder until its owner builds the page).
import QtQuick

Item {
    objectName: "search_page"
}
