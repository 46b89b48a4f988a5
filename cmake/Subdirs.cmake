# veltra_add_subdirectories(): adds every direct subdirectory of the current
# source directory that has a CMakeLists.txt, in name order. The glob is
# checked again at every build, so a new directory is picked up by itself.
function(veltra_add_subdirectories)
  file(GLOB lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list ${lists})
    get_filename_component(child ${list} DIRECTORY)
    add_subdirectory(${child})
  endforeach()
endfunction()
