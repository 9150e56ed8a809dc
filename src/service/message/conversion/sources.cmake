# Conversion between the KELTO and Taliq message models.
list(APPEND TALIQ_MESSAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_conversion.cpp)
