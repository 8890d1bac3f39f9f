# Where orvd and orvctl load libvirt's client library from at run time. The binaries know one
# path only, fixed here: /usr/lib64/libvirt.so.0 where that file exists, else where this OS
# keeps libvirt's client library. -DORV_LIBVIRT_PATH=... chooses it instead.

set(ORV_LIBVIRT_DEFAULT_PATH "/usr/lib64/libvirt.so.0")

# Directories where the OS may keep the library: what libvirt's pkg-config file says, the
# multiarch directory, then the compiler's own library search path.
function(orv_libvirt_candidate_dirs out)
  set(dirs "")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(libvirt_libdir libvirt libdir)
    list(APPEND dirs ${libvirt_libdir})
  endif()
  if(CMAKE_LIBRARY_ARCHITECTURE)
    list(APPEND dirs /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  list(APPEND dirs ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES} /usr/lib64 /usr/lib)
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# Sets out to the path and why to how it was chosen.
function(orv_choose_libvirt_path out why)
  if(ORV_LIBVIRT_PATH)
    set(${out} ${ORV_LIBVIRT_PATH} PARENT_SCOPE)
    set(${why} "set by ORV_LIBVIRT_PATH" PARENT_SCOPE)
    return()
  endif()
  if(EXISTS ${ORV_LIBVIRT_DEFAULT_PATH})
    set(${out} ${ORV_LIBVIRT_DEFAULT_PATH} PARENT_SCOPE)
    set(${why} "found on this machine" PARENT_SCOPE)
    return()
  endif()
  orv_libvirt_candidate_dirs(dirs)
  foreach(dir ${dirs})
    get_filename_component(dir ${dir} ABSOLUTE)
    if(EXISTS ${dir}/libvirt.so.0)
      set(${out} ${dir}/libvirt.so.0 PARENT_SCOPE)
      set(${why} "found on this machine" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  # libvirt is not installed here: the place this OS would put it.
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(${out} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libvirt.so.0 PARENT_SCOPE)
    set(${why} "not installed on this machine: the ${CMAKE_LIBRARY_ARCHITECTURE} multiarch directory"
        PARENT_SCOPE)
    return()
  endif()
  set(${out} ${ORV_LIBVIRT_DEFAULT_PATH} PARENT_SCOPE)
  set(${why} "not installed on this machine: the default" PARENT_SCOPE)
endfunction()

set(ORV_LIBVIRT_PATH "" CACHE STRING
    "Path of the libvirt client library loaded at run time (empty: where this OS keeps it)")
orv_choose_libvirt_path(ORV_LIBVIRT_LIBRARY ORV_LIBVIRT_LIBRARY_WHY)
if(NOT IS_ABSOLUTE "${ORV_LIBVIRT_LIBRARY}")
  message(FATAL_ERROR "ORV_LIBVIRT_PATH must be an absolute path, not '${ORV_LIBVIRT_LIBRARY}'")
endif()
message(STATUS "libvirt client library: ${ORV_LIBVIRT_LIBRARY} (${ORV_LIBVIRT_LIBRARY_WHY})")
