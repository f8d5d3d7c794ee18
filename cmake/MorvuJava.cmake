# Java: the JDK that builds the Java classes, runs the Java-hosted tests and
# gives jni.h (and libjvm for the tests that embed a VM). No build tool
# beyond javac.
set(MORVU_JAVA_HOME "/usr/lib/jvm/java-17-openjdk-amd64" CACHE PATH "JDK 17")
set(MORVU_JAVAC "${MORVU_JAVA_HOME}/bin/javac")
set(MORVU_JAVA "${MORVU_JAVA_HOME}/bin/java")
set(MORVU_JNI_INCLUDE_DIRS "${MORVU_JAVA_HOME}/include" "${MORVU_JAVA_HOME}/include/linux")
set(MORVU_LIBJVM "${MORVU_JAVA_HOME}/lib/server/libjvm.so")
if(NOT EXISTS "${MORVU_JAVAC}" OR NOT EXISTS "${MORVU_JAVA_HOME}/include/jni.h")
  message(FATAL_ERROR "no JDK 17 at ${MORVU_JAVA_HOME} (set MORVU_JAVA_HOME)")
endif()
set(MORVU_JAVA_OUT "${CMAKE_BINARY_DIR}/java")

# morvu_add_java(NAME SOURCE_DIR dir [EXCLUDE regex] | SOURCES files...
#                [CLASSPATH targets...])
# Compiles every .java file under dir (less those matching EXCLUDE), or the
# files given, into ${MORVU_JAVA_OUT}/NAME, with the class folders of the
# named earlier targets on the classpath.
function(morvu_add_java name)
  cmake_parse_arguments(J "" "SOURCE_DIR;EXCLUDE" "SOURCES;CLASSPATH" ${ARGN})
  set(srcs ${J_SOURCES})
  if(J_SOURCE_DIR)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${J_SOURCE_DIR}/*.java)
  endif()
  if(J_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${J_EXCLUDE}")
  endif()
  set(out "${MORVU_JAVA_OUT}/${name}")
  set(cp "")
  set(deps "")
  foreach(dep ${J_CLASSPATH})
    list(APPEND cp "${MORVU_JAVA_OUT}/${dep}")
    list(APPEND deps "${MORVU_JAVA_OUT}/${dep}.stamp")
  endforeach()
  string(REPLACE ";" ":" cp "${cp}")
  set(cp_args "")
  if(cp)
    set(cp_args -classpath "${cp}")
  endif()
  add_custom_command(OUTPUT "${MORVU_JAVA_OUT}/${name}.stamp"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${out}"
    COMMAND ${MORVU_JAVAC} -nowarn -encoding UTF-8 --release 17 -Xlint:none -d "${out}" ${cp_args} ${srcs}
    COMMAND ${CMAKE_COMMAND} -E touch "${MORVU_JAVA_OUT}/${name}.stamp"
    DEPENDS ${srcs} ${deps}
    COMMENT "Java classes ${name}"
    VERBATIM)
  add_custom_target(java_${name} ALL DEPENDS "${MORVU_JAVA_OUT}/${name}.stamp")
  foreach(dep ${J_CLASSPATH})
    add_dependencies(java_${name} java_${dep})
  endforeach()
endfunction()
