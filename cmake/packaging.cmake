# The Debian package, built by CPack from the install rules
# (cpack --config build/CPackConfig.cmake). Its dependencies are those of the
# libraries the program links, found by dpkg-shlibdeps, and the packages of
# what it loads only at run time: the QML modules, the image plug-in of its
# scalable pictures, the keyring's library and the fonts of its views.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovra)
set(CPACK_PACKAGE_VENDOR Mirtova)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Send files between your devices")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Kovra finds other Kovra installations on the local network and sends files to them directly over an "
       "encrypted local exchange, or through the cloud service, encrypted end to end.")
set(CPACK_PACKAGE_CONTACT "Mirtova <packages@${KOVRA_WEB_DOMAIN}>")
# The install runs with the final prefix under a staging folder, so the
# desktop entry names /usr/bin/kovra, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, \
qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-dialogs, \
qml6-module-qtqml, qml6-module-qtqml-models, qml6-module-qtqml-workerscript, libqt6svg6, libsecret-1-0, \
fonts-inter, fonts-material-design-icons-iconfont, fonts-font-awesome")
# Texts in scripts the views' font has no glyphs for.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-lohit-beng-bengali, fonts-vlgothic, xdg-utils")
include(CPack)
