# Read by cpack for each generator before it packs: the tools a Debian
# package is made with, named with the packages that bring them when they
# are missing (without dpkg-shlibdeps the package would be made with no
# Depends at all).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(missing)
  set(tools)
  foreach(need "dpkg-shlibdeps:dpkg-dev" "file:file" "objdump:binutils")
    string(REPLACE ":" ";" need "${need}")
    list(GET need 0 tool)
    list(GET need 1 package)
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
      list(APPEND missing ${package})
      list(APPEND tools "${tool} (Debian: ${package})")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing " " missing)
    list(JOIN tools ", " tools)
    message(FATAL_ERROR "cpack -G DEB needs ${tools}: sudo apt-get install ${missing}")
  endif()
endif()
