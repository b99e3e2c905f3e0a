# Fails when a file under src/ includes a layer above its own, when one subsystem area includes
# another, or when area code includes a toolkit or system library header.
#   cmake -DSOURCE_DIR=<repo>/src -P check_layers.cmake

# From the top down; a folder may include its own files and those of the layers below it.
set(layers lib commands actions AREA settings desktop shell platform util)
set(areas capture share record builtin_recorder update manifest)
# Only src/shell and src/platform talk to these libraries.
set(outside_headers "gtk/" "gdk/" "glib" "gio/" "webkit" "X11/" "xcb/" "libav" "pulse/"
    "curl/" "libayatana" "cairo")

function(layer_of folder out)
  list(FIND areas "${folder}" area_index)
  if(NOT area_index EQUAL -1)
    set(folder AREA)
  endif()
  list(FIND layers "${folder}" index)
  set(${out} ${index} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(folder STREQUAL source)
    continue()  # files at the root of src/ (product facts) belong to no layer
  endif()
  layer_of("${folder}" own)
  if(own EQUAL -1)
    list(APPEND faults "${source}: the folder ${folder} is in no layer")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^/\"]+)/[^\"]*\"")
      set(target "${CMAKE_MATCH_1}")
      if(target STREQUAL folder)
        continue()
      endif()
      layer_of("${target}" other)
      if(other EQUAL -1)
        continue()  # not one of ours
      endif()
      if(other LESS own)
        list(APPEND faults "${source}: includes ${target}/, a layer above ${folder}/")
      elseif(other EQUAL own)
        if(own EQUAL 3)
          list(APPEND faults
               "${source}: includes ${target}/ (areas reach each other only through functions "
               "injected at start-up)")
        else()
          list(APPEND faults "${source}: includes ${target}/, a layer beside ${folder}/")
        endif()
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      if(NOT folder STREQUAL "shell" AND NOT folder STREQUAL "platform")
        foreach(prefix IN LISTS outside_headers)
          string(FIND "${header}" "${prefix}" at)
          if(at EQUAL 0)
            list(APPEND faults "${source}: includes <${header}>, which only shell/ and platform/ may")
          endif()
        endforeach()
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes against the layers:\n  ${text}")
endif()
message(STATUS "Includes follow the layers (${CMAKE_CURRENT_LIST_FILE})")
