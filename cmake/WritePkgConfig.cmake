# SPDX-License-Identifier: MIT
# Runs at install time, so that the paths in peltovarnex.pc are those of the
# prefix actually installed to (cmake --install --prefix), not the one
# configured. Expects PC_IN, PC_OUT, PC_VERSION, PC_LIBDIR_REL and
# PC_INCLUDEDIR_REL.
set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${PC_${kind}_REL}")
    set(PC_${kind} "${PC_${kind}_REL}")
  else()
    set(PC_${kind} "\${prefix}/${PC_${kind}_REL}")
  endif()
endforeach()
configure_file("${PC_IN}" "${PC_OUT}" @ONLY)
