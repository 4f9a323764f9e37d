# The demo's walkthrough end to end: parse, download, merge with the real joiner, comments. Its
# downloads go under a home folder inside the build tree, never the user's.
if(TARGET kestrova-demo)
  set(KESTROVA_DEMO_HOME ${CMAKE_CURRENT_BINARY_DIR}/demo-home)
  add_test(NAME demo_walkthrough COMMAND kestrova-demo --walkthrough)
  set_tests_properties(demo_walkthrough PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;HOME=${KESTROVA_DEMO_HOME};XDG_CONFIG_HOME=${KESTROVA_DEMO_HOME}/.config"
    PASS_REGULAR_EXPRESSION "\nDone\\."
    TIMEOUT 600)
endif()
