# Fails when the program's command (build/brimlow) needs a toolkit or web-engine library: a start
# that only hands over to the running instance must not load them.
#   cmake -DPROGRAM=<build>/brimlow -P check_light_command.cmake
execute_process(COMMAND readelf --dynamic --wide "${PROGRAM}" OUTPUT_VARIABLE dynamic
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot read the dynamic section of ${PROGRAM}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(library IN LISTS needed)
  if(library MATCHES "gtk|gdk|webkit|javascriptcore|soup|glib|gio|X11|xcb|cairo|ayatana|libav")
    message(FATAL_ERROR "${PROGRAM} needs ${library}")
  endif()
endforeach()
list(LENGTH needed count)
message(STATUS "${PROGRAM} needs ${count} libraries: ${needed}")
