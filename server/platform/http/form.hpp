#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"
#include "platform/http/url.hpp"

namespace platform {

// The values of a form. A parsed form keeps only views of the texts it was parsed from and
// decodes a value when it is asked for, so that a body of millions of pairs costs no more than
// the body: it must not outlive those texts. In each text, pairs holding ";" or a bad escape are
// dropped and the rest kept in order.
class Values {
  public:
    using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

    Values() = default;
    // Values given outright rather than parsed.
    Values(std::initializer_list<Map::value_type> given) : given_(given) {}

    // The values of name, in order.
    std::vector<std::string> All(std::string_view name) const;
    // The first value of name, if there is one.
    std::optional<std::string> First(std::string_view name) const;
    // Every name with its values.
    Map Decode() const;

    bool operator==(const Values& other) const { return Decode() == other.Decode(); }

  private:
    friend Values ParseQuery(std::string_view query);
    friend Values ParseForm(const Request& r);

    Map given_;
    // Form-encoded texts, whose values come in this order.
    std::vector<std::string_view> texts_;
};

// An application/x-www-form-urlencoded text's values, referring to the text.
Values ParseQuery(std::string_view query);
Values ParseQuery(std::string&& query) = delete;

// The request's form: values of a form-encoded POST, PUT or PATCH body first, then the query's.
// The form refers to the request.
Values ParseForm(const Request& r);
Values ParseForm(Request&& r) = delete;

// The first value of name, or the empty text.
std::string FormValue(const Values& values, std::string_view name);

}  // namespace platform
