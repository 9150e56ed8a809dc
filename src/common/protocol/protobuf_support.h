#pragma once

#include <string>
#include <vector>

namespace google::protobuf {
class FileDescriptor;
class MessageLite;
}  // namespace google::protobuf

namespace taliq::protocol {

// Sends the protobuf runtime's own reports (such as a missing required field)
// to the project's log instead of stderr. Done at start-up by this library;
// a program may call it again before its threads start.
void InstallProtobufLogHandler();

// The nine cgi schema files, registered with the generated descriptor pool at
// start-up whenever this library is linked; "result.proto" first.
std::vector<const google::protobuf::FileDescriptor*> CgiSchemaFiles();

// The runtime's whole-buffer parse: clears `message`, consumes all of `body`
// and requires every required field. False on any failure.
bool ParseWholeMessage(google::protobuf::MessageLite& message, const std::string& body);

}  // namespace taliq::protocol
