// Movies tab body (a placeholder until its owner builds the page).
import QtQuick

Item {
    objectName: "movies_page"
}
