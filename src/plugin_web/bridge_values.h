#pragma once

// The values the wizard and its web pages exchange: process messages whose
// arguments are value trees (null, bool, int, double, string, dictionary,
// list, binary), carried between the processes as GVariants.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

typedef struct _GVariant GVariant;

namespace taliq::browser {

inline constexpr const char* kBridgeObjectName = "KeltoClientJSAPI";
inline constexpr const char* kBridgeFunctionName = "invoke";
inline constexpr const char* kQueryKeltoMessage = "QueryKELTOMessage";
inline constexpr const char* kNotifyOpenCropResultMessage = "NotifyOpenTaliqCropResultMessage";
inline constexpr const char* kInputAccountKey = "client.InputAccount";
inline constexpr const char* kResultOpenCropSucceededKey = "client.ResultOpenCropSuccessed";
inline constexpr const char* kResultAccountExistsKey = "client.ResultAccountExists";
inline constexpr const char* kResultAccountNameKey = "client.ResultAccountName";
inline constexpr const char* kResultAccountKey = "client.ResultAccount";
inline constexpr const char* kResultErrorCodeKey = "client.ResultErrorCode";

struct Value;
using Dictionary = std::vector<std::pair<std::string, Value>>;  // keys in insertion order
using List = std::vector<Value>;
struct Binary {
    std::string bytes;
    bool operator==(const Binary& other) const { return bytes == other.bytes; }
};

struct Value {
    std::variant<std::monostate, bool, std::int32_t, double, std::string, Dictionary, List, Binary>
        data;

    Value() = default;
    Value(bool v) : data(v) {}
    Value(std::int32_t v) : data(v) {}
    Value(double v) : data(v) {}
    Value(std::string v) : data(std::move(v)) {}
    Value(const char* v) : data(std::string(v)) {}
    Value(Dictionary v) : data(std::move(v)) {}
    Value(List v) : data(std::move(v)) {}
    Value(Binary v) : data(std::move(v)) {}

    bool IsNull() const { return std::holds_alternative<std::monostate>(data); }
    // The value when it has that type, else the type's empty value.
    std::int32_t Int() const;
    std::string String() const;
    const Dictionary* AsDictionary() const { return std::get_if<Dictionary>(&data); }
    const List* AsList() const { return std::get_if<List>(&data); }
    bool operator==(const Value& other) const { return data == other.data; }
};

struct ProcessMessage {
    std::string name;
    List arguments;
};

// A message as one GVariant of type "(sav)" (floating reference), and back.
// A variant of any other shape gives nothing; so does a nesting deeper than
// 64 levels.
GVariant* ToVariant(const ProcessMessage& message);
bool FromVariant(GVariant* variant, ProcessMessage& message);

}  // namespace taliq::browser
