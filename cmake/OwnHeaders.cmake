# qp_expose_own_headers(<target>): whoever links <target> (directly or through
# another library) sees "<folder>/header.h" for the headers of the target's own
# folder src/<folder> and of no other. The include root is a folder of the
# build that holds one link, named <folder>, to src/<folder>.
function(qp_expose_own_headers target)
  get_target_property(dir ${target} SOURCE_DIR)
  cmake_path(GET dir FILENAME folder)
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${dir} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()
