# The bridge service's files in the resources folder beside the executable, where the bridge
# commands deploy them from: resources/claude-bridge/{bridge.mjs, package.json, package-lock.json,
# start-bridge.sh}.

set(NORVU_BRIDGE_FILES bridge.mjs package.json package-lock.json start-bridge.sh)
set(NORVU_BRIDGE_OUTPUTS "")
foreach(name IN LISTS NORVU_BRIDGE_FILES)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/resources/claude-bridge/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources/claude-bridge
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/assets/claude-bridge/${name}
            ${CMAKE_BINARY_DIR}/resources/claude-bridge/${name}
    DEPENDS ${CMAKE_SOURCE_DIR}/assets/claude-bridge/${name}
    VERBATIM)
  list(APPEND NORVU_BRIDGE_OUTPUTS ${CMAKE_BINARY_DIR}/resources/claude-bridge/${name})
endforeach()
add_custom_target(norvu_claude_bridge ALL DEPENDS ${NORVU_BRIDGE_OUTPUTS})
if(TARGET norvu)
  add_dependencies(norvu norvu_claude_bridge)
endif()
