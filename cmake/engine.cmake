# The stand-in engine and the resources folder beside the executable: resources/core.bin (an
# executable jar of the JDK only), resources/jre-minimal/bin/java (a link to the system JDK's real
# launcher, so the program starts it exactly as it would start the shipped runtime) and the empty
# plug-ins folder. Part of the default build, so the run command shows the whole program.

find_package(Java 17 REQUIRED COMPONENTS Runtime Development)

set(NORVU_RESOURCES_DIR ${CMAKE_BINARY_DIR}/resources)
set(NORVU_ENGINE_CLASSES ${CMAKE_BINARY_DIR}/engine-classes)
file(GLOB NORVU_ENGINE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/engine/src/standin/*.java)

# The launcher finds its runtime through its own resolved path, so the link must name the real
# file, not the alternatives link in /usr/bin.
get_filename_component(NORVU_SYSTEM_JAVA "${Java_JAVA_EXECUTABLE}" REALPATH)

add_custom_command(
  OUTPUT ${NORVU_RESOURCES_DIR}/core.bin
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${NORVU_ENGINE_CLASSES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NORVU_ENGINE_CLASSES} ${NORVU_RESOURCES_DIR}
  COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -encoding UTF-8 -Xlint:all -Werror
          -d ${NORVU_ENGINE_CLASSES} ${NORVU_ENGINE_SOURCES}
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${NORVU_RESOURCES_DIR}/core.bin.tmp
          --main-class standin.Engine -C ${NORVU_ENGINE_CLASSES} .
  COMMAND ${CMAKE_COMMAND} -E rename ${NORVU_RESOURCES_DIR}/core.bin.tmp
          ${NORVU_RESOURCES_DIR}/core.bin
  DEPENDS ${NORVU_ENGINE_SOURCES}
  COMMENT "Building the stand-in engine resources/core.bin"
  VERBATIM)

# The link and the plug-ins folder are re-made on every build: cheap, and a removed resources
# folder comes back without a new configure.
add_custom_target(norvu_engine ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NORVU_RESOURCES_DIR}/jre-minimal/bin
          ${NORVU_RESOURCES_DIR}/plugins
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${NORVU_SYSTEM_JAVA}
          ${NORVU_RESOURCES_DIR}/jre-minimal/bin/java
  DEPENDS ${NORVU_RESOURCES_DIR}/core.bin
  VERBATIM)

if(TARGET norvu)
  add_dependencies(norvu norvu_engine)
endif()
