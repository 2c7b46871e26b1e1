# quorvane_embed(target symbol file): compiles the file's bytes into the target
# as `extern const unsigned char symbol[]` and `extern const std::size_t
# symbol_size`, regenerated when the file changes.
set(QUORVANE_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed-file.cmake")

function(quorvane_embed target symbol file)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DIN=${file}" "-DOUT=${out}" "-DSYMBOL=${symbol}" -P "${QUORVANE_EMBED_SCRIPT}"
    DEPENDS "${file}" "${QUORVANE_EMBED_SCRIPT}"
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
