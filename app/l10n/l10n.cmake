# Message catalogues: l10n_gen checks them against the English one and writes
# the typed accessors into the build folder; any finding fails the build.
set(KOVRA_L10N_OUT ${CMAKE_CURRENT_BINARY_DIR}/l10n_generated)
file(GLOB KOVRA_L10N_CATALOGUES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/l10n/messages_*.json)
list(SORT KOVRA_L10N_CATALOGUES)

set(KOVRA_L10N_GENERATED
    app_localizations_base.h app_localizations_catalogues.h app_localizations_catalogues.cpp
    app_localizations_object.h app_localizations_object.cpp)
foreach(catalogue ${KOVRA_L10N_CATALOGUES})
  get_filename_component(stem ${catalogue} NAME_WE)
  string(REGEX REPLACE "^messages_" "" code ${stem})
  string(TOLOWER ${code} code)
  list(APPEND KOVRA_L10N_GENERATED app_localizations_${code}.h app_localizations_${code}.cpp)
endforeach()
list(TRANSFORM KOVRA_L10N_GENERATED PREPEND ${KOVRA_L10N_OUT}/l10n/)

add_custom_command(
  OUTPUT ${KOVRA_L10N_OUT}/l10n.stamp
  BYPRODUCTS ${KOVRA_L10N_GENERATED}
  COMMAND l10n_gen --out ${KOVRA_L10N_OUT}
          --define webDomain=${KOVRA_WEB_DOMAIN} --define webOrigin=${KOVRA_WEB_ORIGIN}
          ${KOVRA_L10N_CATALOGUES}
  COMMAND ${CMAKE_COMMAND} -E touch ${KOVRA_L10N_OUT}/l10n.stamp
  DEPENDS l10n_gen ${KOVRA_L10N_CATALOGUES}
  COMMENT "Checking the message catalogues and generating their accessors"
  VERBATIM)
set_source_files_properties(${KOVRA_L10N_GENERATED} PROPERTIES GENERATED ON SKIP_AUTOGEN ON)
# moc's description of the catalogue object goes to the QML module, so
# qmllint and the cache compiler know the views' texts.
# (Qt 6.4 declares moc's JSON output only through this internal option.)
qt_wrap_cpp(KOVRA_L10N_MOC ${KOVRA_L10N_OUT}/l10n/app_localizations_object.h
            __QT_INTERNAL_OUTPUT_MOC_JSON_FILES KOVRA_L10N_MOC_JSON)
qt6_extract_metatypes(kovra_app MANUAL_MOC_JSON_FILES ${KOVRA_L10N_MOC_JSON})

file(GLOB KOVRA_L10N_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/l10n/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/l10n/*.h)
target_sources(kovra_app PRIVATE ${KOVRA_L10N_SOURCES} ${KOVRA_L10N_GENERATED} ${KOVRA_L10N_OUT}/l10n.stamp
               ${KOVRA_L10N_MOC})
target_include_directories(kovra_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${KOVRA_L10N_OUT})
target_link_libraries(kovra_app PUBLIC Qt6::Qml)
