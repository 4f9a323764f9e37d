# The layers' link lists: the engine without Qt, the core without Qt Gui or Widgets. The probes are
# linked without --as-needed, so every library a layer brings along shows.
foreach(layer engine core)
  add_executable(layer-probe-${layer} ${PROJECT_SOURCE_DIR}/tests/layers/probe.cpp)
  target_link_libraries(layer-probe-${layer} PRIVATE kestrova_${layer} kestrova_options)
  target_link_options(layer-probe-${layer} PRIVATE -Wl,--no-as-needed)
  set_target_properties(layer-probe-${layer} PROPERTIES AUTOMOC OFF)
endforeach()
target_compile_definitions(layer-probe-core PRIVATE PROBE_CORE)
add_test(NAME layers COMMAND ${PROJECT_SOURCE_DIR}/tests/layers/check-layers ${PROJECT_SOURCE_DIR}
         $<TARGET_FILE:layer-probe-engine> $<TARGET_FILE:layer-probe-core>)
