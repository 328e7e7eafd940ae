// My List tab body (a placeholder until its owner builds the page).
import QtQuick

Item {
    objectName: "mylist_page"
}
