# quorvane_sources(out dir): every .cc below a folder, leaving out tests and
# program entry points.
function(quorvane_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cc")
  list(FILTER all EXCLUDE REGEX "-(test|itest|dtest)\\.cc$")
  list(FILTER all EXCLUDE REGEX "/(main|.*-main)\\.cc$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()
