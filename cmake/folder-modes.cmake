# Run by the install, before and after it installs anything: CMake makes the
# folders it installs into through the umask, so under umask 077 a new
# prefix would be rwx------ and nobody else could run mkmus. Before, the
# folders that do not exist yet are noted; after, they are made rwxr-xr-x.
# Folders that were there already are left as they are.
cmake_policy(VERSION 3.25)
if(mkmus_folders_step STREQUAL "before")
  set(mkmus_made_folders "")
  foreach(folder IN LISTS mkmus_install_folders)
    if(IS_ABSOLUTE "${folder}")
      set(path "$ENV{DESTDIR}${folder}")
    else()
      set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${folder}")
    endif()
    while(NOT path STREQUAL "" AND NOT EXISTS "${path}" AND NOT path IN_LIST mkmus_made_folders)
      list(APPEND mkmus_made_folders "${path}")
      get_filename_component(parent "${path}" DIRECTORY)
      if(parent STREQUAL path)
        break()
      endif()
      set(path "${parent}")
    endwhile()
  endforeach()
else()
  foreach(path IN LISTS mkmus_made_folders)
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                       WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endif()
