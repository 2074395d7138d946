# The README a package installs: README.md without the parts that are about
# a clone of the source (its set-up, building the package, the figures and
# how they are made, building by hand, the layout of the tree), which name
# files the package does not carry.
#   cmake -DIN=README.md -DOUT=file -P InstalledReadme.cmake
cmake_minimum_required(VERSION 3.20)
set(dropped "Set-up" "Installing" "Reliability: the kill-and-check run" "Figures" "Load"
    "Building by hand" "Layout")
# One list item a line: the characters a list gives a meaning to are held
# as words of their own meanwhile.
file(READ ${IN} text)
string(REPLACE "\\" "@backslash@" text "${text}")
string(REPLACE ";" "@semicolon@" text "${text}")
string(REPLACE "[" "@open@" text "${text}")
string(REPLACE "]" "@close@" text "${text}")
string(REPLACE "\n" ";" lines "${text}")
set(out "")
set(skip_level 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^(#+) (.*)$")
    string(LENGTH "${CMAKE_MATCH_1}" level)
    set(title "${CMAKE_MATCH_2}")
    if(skip_level GREATER 0 AND level LESS_EQUAL skip_level)
      set(skip_level 0)
    endif()
    if(skip_level EQUAL 0 AND title IN_LIST dropped)
      set(skip_level ${level})
    endif()
  endif()
  if(skip_level EQUAL 0)
    string(APPEND out "${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n\n\n+" "\n\n" out "${out}")
string(REGEX REPLACE "\n+$" "\n" out "${out}")
string(REPLACE "@semicolon@" ";" out "${out}")
string(REPLACE "@open@" "[" out "${out}")
string(REPLACE "@close@" "]" out "${out}")
string(REPLACE "@backslash@" "\\" out "${out}")
file(WRITE ${OUT} "${out}\nThis is the README as the package installs it: how to build, test and\n"
     "measure the door from its source is in the README of the source.\n")
