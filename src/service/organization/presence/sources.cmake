# Activated accounts and online presence: the activated account monitor, the
# online status monitor, the KELTO presence session and the online status
# manager.
list(APPEND TALIQ_ORGANIZATION_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/activated_account_monitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kelto_status_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loop_timer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/online_status_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/online_status_monitor.cpp)
list(APPEND TALIQ_ORGANIZATION_DEPS taliq_message)
list(APPEND TALIQ_ORGANIZATION_PRIVATE_DEPS Boost::system)
