# The executable: start-up in src/main.cpp over every library.
if(EXISTS ${PROJECT_SOURCE_DIR}/src/main.cpp)
  add_executable(brenlow ${PROJECT_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(brenlow PRIVATE brenlow_ui brenlow_worker brenlow_app brenlow_platform brenlow_net brenlow_core brenlow_imgui)
endif()
