#include "ContentTypeWriteBack_p.h"

#include "GObjectPtr.h"
#include "HeaderFields_p.h"

#include <QByteArray>

#include <cstring>

namespace {

// GMime's RFC 2231 parameter encoder never ends on a parameter name of 70 to
// 72 octets (it splits the value into pieces of 78 minus the name's length
// plus 6, and backs up over "%XX" escapes): setting the charset of a part
// whose Content-Type holds such a name would grow memory without bound. No
// parameter name in use comes near this length.
constexpr size_t MaxParameterNameLength = 64;

// Whether GMime writes the content type in a form that reads back as the
// same parameters: its encoder writes an empty value as "name=", and some
// 8-bit values as encoded words that its own reader does not take back, and
// either ends the parameters for every reader, the charset with them.
bool readsBack(GMimeContentType* type)
{
    const GCharPtr encoded(g_mime_content_type_encode(type, nullptr));
    const GCharPtr unfolded(g_mime_utils_header_unfold(encoded.get()));
    const GObjectPtr<GMimeContentType> read(g_mime_content_type_parse(nullptr, unfolded.get()));
    GMimeParamList* written = g_mime_content_type_get_parameters(type);
    GMimeParamList* found = g_mime_content_type_get_parameters(read.get());
    const int count = g_mime_param_list_length(written);
    if (g_mime_param_list_length(found) != count
        || g_ascii_strcasecmp(g_mime_content_type_get_media_type(read.get()), g_mime_content_type_get_media_type(type))
        || g_ascii_strcasecmp(g_mime_content_type_get_media_subtype(read.get()),
                              g_mime_content_type_get_media_subtype(type)))
        return false;
    for (int i = 0; i < count; ++i) {
        GMimeParam* expected = g_mime_param_list_get_parameter_at(written, i);
        GMimeParam* got = g_mime_param_list_get_parameter_at(found, i);
        if (g_ascii_strcasecmp(g_mime_param_get_name(expected), g_mime_param_get_name(got))
            || g_strcmp0(g_mime_param_get_value(expected), g_mime_param_get_value(got)))
            return false;
    }
    return true;
}

} // namespace

bool ContentTypeWriteBack::hasOverlongName(GMimeParamList* parameters)
{
    for (int i = 0; i < g_mime_param_list_length(parameters); ++i) {
        if (strlen(g_mime_param_get_name(g_mime_param_list_get_parameter_at(parameters, i))) > MaxParameterNameLength)
            return true;
    }
    return false;
}

bool ContentTypeWriteBack::hasUnwritableParameter(GMimeContentType* type)
{
    GMimeParamList* parameters = g_mime_content_type_get_parameters(type);
    if (hasOverlongName(parameters))
        return true;
    const int count = g_mime_param_list_length(parameters);
    for (int i = 0; i < count; ++i) {
        GMimeParam* parameter = g_mime_param_list_get_parameter_at(parameters, i);
        const char* value = g_mime_param_get_value(parameter);
        if (value && g_mime_param_get_encoding_method(parameter) != GMIME_PARAM_ENCODING_METHOD_RFC2231) {
            for (const char* c = value; *c; ++c) {
                if (uchar(*c) >= 0x80)
                    return true;
            }
        }
    }
    return false;
}

bool ContentTypeWriteBack::setCharset(GMimeObject* object, const char* charset)
{
    // The last Content-Type field rules the part (GMime reads them all, in
    // order); GMime keeps only the first one, with the new value.
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    QByteArray ruling;
    for (int i = g_mime_header_list_get_count(headers) - 1; i >= 0 && ruling.isNull(); --i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), "Content-Type") == 0)
            ruling = QByteArray(g_mime_header_get_raw_value(header));
    }
    GMimeContentType* type = g_mime_object_get_content_type(object);
    g_mime_content_type_set_parameter(type, "charset", charset);
    if (readsBack(type))
        return true;
    if (!ruling.isNull())
        HeaderFields::setRawValue(headers, g_mime_header_list_get_header(headers, "Content-Type"), ruling);
    return false;
}
