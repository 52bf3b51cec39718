/* The same-steps baseline of the benchmark: what quillpost does to each
 * stored message, written directly on the same libraries (GMime, libcurl),
 * over one SMTP connection:
 *   parse; remove Return-Path, Delivered-To and X-Original-To; prepend a
 *   Resent- block (Date, From, To, Cc, Bcc, Message-ID); prepend a badge
 *   built from quillpost's templates to each text/plain and text/html part
 *   with g_mime_text_part_set_text and the best 7-bit encoding, dropping the
 *   signature fields; serialise with CRLF, Bcc and Resent-Bcc hidden; send.
 *
 * Usage: bench-baseline URL BADGE_DIR FROM TO CC BCC DIR
 * FROM, TO, CC and BCC are address lists; BADGE_DIR holds badge.txt and
 * badge.html. */

#define _GNU_SOURCE /* strcasestr */

#include "common.h"

#include <gmime/gmime.h>

#include <stdio.h>
#include <string.h>

/* Per-run state handed to resend as its context. The byte arrays and body string are reused for
   every message. The resent_* fields are the encoded header values that parse_list built from the
   command line. */
struct run {
    struct session session;
    /* Holds the current file's bytes; the parsed message points into it, so it must stay unchanged
       until that message is released. */
    GByteArray* input;
    GByteArray* output;
    GString* body;
    GTimeZone* zone;
    GMimeFormatOptions* format;
    /* Host name used as the domain of each generated Resent-Message-ID. */
    const char* domain;
    char* text_template;
    char* html_template;
    char* resent_from;
    char* resent_to;
    char* resent_cc;
    char* resent_bcc;
};

/* The addresses as quillpost's badge shows them: "Name <address>" items
 * wrapped at 120 columns (continuation lines indented), or mailto links. */
static void append_addresses(GString* out, InternetAddressList* list, int indent, gboolean html, GString* line,
                             long* count)
{
    /* The wrap test counts characters of the "Name <address>" item, in HTML too. With indent 34
       the limit is 86: items of 30 characters bring count to 30, then 60. A third would reach 90,
       so the line so far goes to out with a break, and a new line of 34 spaces starts. */
    const long limit = 120 - indent;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        /* A group contributes its members at the same indent and on the same running line, as if
           listed directly. */
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            append_addresses(out, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), indent, html,
                             line, count);
            continue;
        }
        const char* email = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        const char* name = internet_address_get_name(address);
        char* item = name && *name ? g_strdup_printf("%s <%s>", name, email) : g_strdup_printf("<%s>", email);
        const long length = g_utf8_strlen(item, -1);
        if (*count + length >= limit) {
            g_string_append_len(out, line->str, (gssize)line->len);
            g_string_append(out, html ? "<br/>" : "\r\n");
            g_string_truncate(line, 0);
            for (int j = 0; j < indent; ++j)
                g_string_append_c(line, ' ');
            *count = indent;
        } else {
            *count += length;
        }
        if (line->len > 0)
            g_string_append(line, ", ");
        /* HTML shows only the escaped address, as both link target and link text; the name is
           dropped. */
        if (html) {
            char* escaped = g_markup_escape_text(email, -1);
            g_string_append_printf(line, "<a href=\"mailto:%s\" style=\"color: green;text-decoration:none;\">%s</a>",
                                   escaped, escaped);
            g_free(escaped);
        } else {
            g_string_append(line, item);
        }
        g_free(item);
    }
}

/* Returns a newly allocated string the caller frees. The literal "None" stands for an empty role. */
static char* addresses_text(GMimeMessage* message, GMimeAddressType type, int indent, gboolean html)
{
    InternetAddressList* list = g_mime_message_get_addresses(message, type);
    if (internet_address_list_length(list) <= 0)
        return g_strdup("None");
    GString* out = g_string_new(NULL);
    GString* line = g_string_new(NULL);
    long count = 0;
    append_addresses(out, list, indent, html, line, &count);
    /* The last line is emitted only if it holds something besides indent spaces. A line reset by a
       wrap with nothing added after it is therefore left out. */
    if (strspn(line->str, " ") < line->len)
        g_string_append_len(out, line->str, (gssize)line->len);
    g_string_free(line, TRUE);
    return g_string_free(out, FALSE);
}

/* The template with %1 to %6 replaced in one pass. */
static char* fill_badge(const char* template, char* const values[6])
{
    /* Only "%" followed by 1 to 6 is a placeholder, consuming two characters. "%7" or a "%" at the
       very end is copied as is. Example: "From %2 on %6" takes values[1] and values[5]. */
    GString* out = g_string_new(NULL);
    for (const char* p = template; *p; ++p) {
        if (p[0] == '%' && p[1] >= '1' && p[1] <= '6') {
            g_string_append(out, values[p[1] - '1']);
            ++p;
        } else {
            g_string_append_c(out, *p);
        }
    }
    return g_string_free(out, FALSE);
}

static char* build_badge(GMimeMessage* message, const char* template, int indent, gboolean html)
{
    /* Role order fixes the placeholder numbers: %1 Sender, %2 From, %3 Reply-To, %4 To, %5 Cc. */
    static const GMimeAddressType roles[5] = {GMIME_ADDRESS_TYPE_SENDER, GMIME_ADDRESS_TYPE_FROM,
                                              GMIME_ADDRESS_TYPE_REPLY_TO, GMIME_ADDRESS_TYPE_TO,
                                              GMIME_ADDRESS_TYPE_CC};
    char* values[6];
    for (int i = 0; i < 5; ++i)
        values[i] = addresses_text(message, roles[i], indent, html);
    GDateTime* date = g_mime_message_get_date(message);
    /* %6 uses a 12-hour clock with AM/PM and the zone abbreviation. It is empty when the message
       has no Date. */
    values[5] = date ? g_date_time_format(date, "%m/%d/%y %-l:%M:%S %p %Z") : g_strdup("");
    char* badge = fill_badge(template, values);
    for (int i = 0; i < 6; ++i)
        g_free(values[i]);
    return badge;
}

/* The badges of one message, and the run's buffer for the new bodies. */
struct badges {
    /* text and html are the two filled badges of this message. body is the run's reused buffer;
       count is the number of parts that received a badge. */
    char* text;
    char* html;
    GString* body;
    int count;
};

static void prepend_badge(GMimeTextPart* part, struct badges* badges)
{
    /* Attachments and any text part other than text/plain or text/html are left untouched and not
       counted. */
    if (g_mime_part_is_attachment(GMIME_PART(part)))
        return;
    GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part));
    const gboolean html = g_mime_content_type_is_type(type, "text", "html");
    if (!html && !g_mime_content_type_is_type(type, "text", "plain"))
        return;

    /* One copy: the body around the badge. */
    char* body = g_mime_text_part_get_text(part);
    /* The text is a decoded copy owned here, so it is freed once copied around the badge. */
    const size_t length = strlen(body);
    size_t at = 0;
    /* HTML gets the badge right after the '>' of the first "<body" tag, matched
       case-insensitively; otherwise it goes at the start. Example: in "<html><BODY class=x>Hi", at
       is 20, so the badge lands before "Hi". */
    if (html) {
        const char* open = strcasestr(body, "<body");
        const char* end = open ? strchr(open, '>') : NULL;
        at = end ? (size_t)(end + 1 - body) : 0;
    }
    GString* text = g_string_truncate(badges->body, 0);
    g_string_append_len(text, body, (gssize)at);
    g_string_append(text, html ? badges->html : badges->text);
    /* Plain text separates the badge from the original body with a blank line. */
    if (!html)
        g_string_append(text, "\n\n");
    g_string_append_len(text, body + at, (gssize)(length - at));
    g_free(body);
    g_mime_text_part_set_text(part, text->str);
    /* The new text may contain 8-bit characters, so the encoding is re-chosen to be 7-bit safe:
       GMime picks quoted-printable or base64 as needed. */
    g_mime_part_set_content_encoding(
        GMIME_PART(part), g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
    ++badges->count;
}

/* Multiparts are entered, signed and encrypted ones and attached messages
 * are left as they are. */
static void prepend_badges(GMimeObject* object, struct badges* badges)
{
    /* Badging inside signed or encrypted multiparts would alter protected content, so their
       subtrees are skipped whole. */
    if (GMIME_IS_MULTIPART_SIGNED(object) || GMIME_IS_MULTIPART_ENCRYPTED(object))
        return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            prepend_badges(g_mime_multipart_get_part(multipart, i), badges);
    } else if (GMIME_IS_TEXT_PART(object)) {
        prepend_badge(GMIME_TEXT_PART(object), badges);
    }
}

static void remove_all(GMimeObject* object, const char* name)
{
    /* Each call removes one occurrence, so the loop runs until none of that name remains. */
    while (g_mime_object_remove_header(object, name)) {
    }
}

static void rewrite(struct run* run, GMimeMessage* message)
{
    GMimeObject* object = GMIME_OBJECT(message);
    remove_all(object, "Return-Path");
    remove_all(object, "Delivered-To");
    remove_all(object, "X-Original-To");

    /* The time zone was read once in main, so each message only takes the current time. */
    GDateTime* now = g_date_time_new_now(run->zone);
    char* date = g_mime_utils_header_format_date(now);
    char* id = g_mime_utils_generate_message_id(run->domain);
    char* bracketed = g_strdup_printf("<%s>", id);
    /* Prepended from the last field, so that the block reads in order. */
    g_mime_object_prepend_header(object, "Resent-Message-ID", bracketed, NULL);
    /* Resent-Bcc still appears in the header block, but the format options hide it when the
       message is written. */
    g_mime_object_prepend_header(object, "Resent-Bcc", run->resent_bcc, NULL);
    g_mime_object_prepend_header(object, "Resent-Cc", run->resent_cc, NULL);
    g_mime_object_prepend_header(object, "Resent-To", run->resent_to, NULL);
    g_mime_object_prepend_header(object, "Resent-From", run->resent_from, NULL);
    g_mime_object_prepend_header(object, "Resent-Date", date, NULL);
    g_free(bracketed);
    g_free(id);
    g_free(date);
    g_date_time_unref(now);

    struct badges badges = {.text = build_badge(message, run->text_template, 34, FALSE),
                            .html = build_badge(message, run->html_template, 0, TRUE),
                            .body = run->body};
    GMimeObject* body = g_mime_message_get_mime_part(message);
    if (body)
        prepend_badges(body, &badges);
    g_free(badges.html);
    g_free(badges.text);
    /* Signature fields go only when a body actually changed, since an unchanged message still
       matches them. */
    if (badges.count > 0) {
        static const char* const signatures[] = {"DKIM-Signature", "X-Google-DKIM-Signature", "ARC-Seal",
                                                 "ARC-Message-Signature", "ARC-Authentication-Results"};
        for (size_t i = 0; i < G_N_ELEMENTS(signatures); ++i)
            remove_all(object, signatures[i]);
    }
}

/* Sets the run's input array to the file's size and hands back its storage, so read_file fills it
   directly with no extra copy. */
static void* reserve(void* owner, size_t size)
{
    GByteArray* array = owner;
    g_byte_array_set_size(array, (guint)size);
    return array->data;
}

/* A stream over one of the run's arrays, which outlives it. */
static GMimeStream* stream_over(GByteArray* array)
{
    GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(array);
    /* The stream does not own the array, so releasing the stream keeps the array alive for the
       next message. */
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
    return stream;
}

static int resend(const char* path, void* context)
{
    struct run* run = context;
    size_t size = 0;
    /* A read failure returns -1, which makes for_each_message stop at this file. */
    if (read_file(path, reserve, run->input, &size) != 0)
        return -1;
    /* The parts of the message refer to the input: no copy. */
    GMimeStream* input = stream_over(run->input);
    GMimeParser* parser = g_mime_parser_new_with_stream(input);
    GMimeMessage* message = g_mime_parser_construct_message(parser, NULL);
    /* Releasing the parser and stream here is fine: the message keeps what it needs, and the input
       array stays untouched until the next call. */
    g_object_unref(parser);
    g_object_unref(input);
    if (!message) {
        fprintf(stderr, "%s: not a message\n", path);
        return -1;
    }
    rewrite(run, message);

    /* GMime ends a multipart's prologue with a bare LF even in DOS format:
     * the unix2dos filter completes it, as quillpost does. */
    g_byte_array_set_size(run->output, 0);
    GMimeStream* output = stream_over(run->output);
    GMimeStream* filtered = g_mime_stream_filter_new(output);
    GMimeFilter* crlf = g_mime_filter_unix2dos_new(FALSE);
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), crlf);
    g_object_unref(crlf);
    g_mime_object_write_to_stream(GMIME_OBJECT(message), run->format, filtered);
    /* Flushing before the release pushes out any bytes the CRLF filter still holds, so output is
       complete before sending. */
    g_mime_stream_flush(filtered);
    g_object_unref(filtered);
    g_object_unref(output);
    g_object_unref(message);

    /* The envelope was fixed when the session opened. Only the serialised bytes change from
       message to message. */
    int result = session_send(&run->session, (const char*)run->output->data, run->output->len);
    if (result != 0)
        fprintf(stderr, "%s: not sent\n", path);
    return result;
}

/* The header value of an address list, and its addresses appended to the
 * envelope. */
static char* parse_list(const char* text, GPtrArray* envelope)
{
    /* Returns NULL when the text does not parse, which makes main refuse to start. */
    InternetAddressList* list = internet_address_list_parse(NULL, text);
    if (!list)
        return NULL;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        /* Only plain mailboxes reach the envelope. Members of a group appear in the header value
           but are not added as envelope addresses. */
        if (INTERNET_ADDRESS_IS_MAILBOX(address))
            g_ptr_array_add(envelope, g_strdup(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))));
    }
    /* The value is built with header encoding turned on, ready to use as a header value. */
    char* value = internet_address_list_to_string(list, NULL, TRUE);
    g_object_unref(list);
    return value;
}

static char* read_template(const char* dir, const char* name)
{
    char* path = g_build_filename(dir, name, NULL);
    char* contents = NULL;
    GError* error = NULL;
    /* On failure the error is printed and NULL is returned, which main treats as a reason not to
       start. */
    if (!g_file_get_contents(path, &contents, NULL, &error)) {
        fprintf(stderr, "%s\n", error->message);
        g_error_free(error);
    }
    g_free(path);
    return contents;
}

int main(int argc, char** argv)
{
    if (argc != 8) {
        fprintf(stderr, "usage: %s URL BADGE_DIR FROM TO CC BCC DIR\n", argv[0]);
        return 2;
    }
    g_mime_init();
    curl_global_init(CURL_GLOBAL_DEFAULT);

    /* The input, output and body buffers are kept from message to message,
     * and the local time zone is read once. */
    struct run run = {.domain = g_get_host_name(),
                      .input = g_byte_array_new(),
                      .output = g_byte_array_new(),
                      .body = g_string_new(NULL),
                      .zone = g_time_zone_new_local()};
    GPtrArray* senders = g_ptr_array_new_with_free_func(g_free);
    GPtrArray* recipients = g_ptr_array_new_with_free_func(g_free);
    run.text_template = read_template(argv[2], "badge.txt");
    run.html_template = read_template(argv[2], "badge.html");
    /* FROM fills the senders list; TO, CC and BCC all go into one recipients list, so Bcc
       addresses are delivered even though their header is hidden. */
    run.resent_from = parse_list(argv[3], senders);
    run.resent_to = parse_list(argv[4], recipients);
    run.resent_cc = parse_list(argv[5], recipients);
    run.resent_bcc = parse_list(argv[6], recipients);
    run.format = g_mime_format_options_new();
    /* Writing uses DOS line endings and hides both Bcc fields; every message in resend reuses
       these options. */
    g_mime_format_options_set_newline_format(run.format, GMIME_NEWLINE_FORMAT_DOS);
    g_mime_format_options_add_hidden_header(run.format, "Resent-Bcc");
    g_mime_format_options_add_hidden_header(run.format, "Bcc");

    int result = -1;
    /* Sending starts only if both templates were read, all four lists parsed, and FROM yielded at
       least one mailbox. The first sender becomes the envelope sender. */
    if (run.text_template && run.html_template && run.resent_from && run.resent_to && run.resent_cc && run.resent_bcc
        && senders->len > 0
        && session_open(&run.session, argv[1], g_ptr_array_index(senders, 0), (const char* const*)recipients->pdata,
                        recipients->len)
            == 0) {
        result = for_each_message(argv[7], resend, &run);
        session_close(&run.session);
    } else {
        fprintf(stderr, "%s: cannot start\n", argv[0]);
    }

    /* Cleanup runs whether or not sending started; the g_free calls accept NULL from failed reads
       or parses. */
    g_mime_format_options_free(run.format);
    g_time_zone_unref(run.zone);
    g_string_free(run.body, TRUE);
    g_byte_array_unref(run.output);
    g_byte_array_unref(run.input);
    g_free(run.resent_bcc);
    g_free(run.resent_cc);
    g_free(run.resent_to);
    g_free(run.resent_from);
    g_free(run.html_template);
    g_free(run.text_template);
    g_ptr_array_free(recipients, TRUE);
    g_ptr_array_free(senders, TRUE);
    curl_global_cleanup();
    g_mime_shutdown();
    /* 0 only when every message was sent; 1 for any failure; usage errors returned 2 earlier. */
    return result == 0 ? 0 : 1;
}
