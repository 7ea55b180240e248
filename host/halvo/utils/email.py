"""The e-mail message the runner sends: a real MIME message, delivered over SMTP."""
import logging
import os
import re

from halvo.utils.encoding import utf8_text

logger = logging.getLogger(__name__)

_SEPARATORS = re.compile(r"[,;\s]+")
_LINE_BREAKS = re.compile(r"[\r\n]+")
# A bare user name, or a local part and a domain around one "@".
_ADDRESS = re.compile(r"[^@]+(@[^@]+)?")
# SMTP's limit for a line of an unencoded body.
_MAX_LINE = 998
# Seconds each exchange with the relay may take once a signal request was made:
# the run then ends within seconds, whatever the configured timeout.
REQUEST_TIMEOUT = 5.0


def _transfer_encoding(text):
    """Plain 8bit keeps the logged message readable; longer lines need encoding."""
    return "8bit" if all(len(line) <= _MAX_LINE for line in text.splitlines()) else None


def split_addresses(addresses, default_domain=None):
    """Address texts split at commas, semicolons and blanks; bare user names
    completed with the default domain when one is given."""
    if not addresses:
        return []
    if isinstance(addresses, str):
        addresses = [addresses]
    result = []
    for text in addresses:
        for address in _SEPARATORS.split(str(text)):
            if not address:
                continue
            if "@" not in address and default_domain:
                address = "%s@%s" % (address, default_domain.lstrip("@"))
            result.append(address)
    return result


def _set_addresses(message, name, addresses):
    # The interpreter's header parser turns some of these into an empty
    # address without a word, and which ones differs between versions.
    for address in addresses:
        if not _ADDRESS.fullmatch(address):
            raise ValueError("invalid e-mail address in %s: %r" % (name, address))
    text = ", ".join(addresses)
    try:
        message[name] = text
    except Exception as error:  # the header parser fails in odd ways on odd input
        raise ValueError("invalid e-mail address in %s: %r" % (name, text)) from error


# What the configuration's `email.smtp` may hold: the settings of `EmailMsg.send`
# except the password, which stays out of every file the run copies; the
# configuration names the environment variable that holds it instead.
_SMTP_SETTINGS = {"host": str, "port": int, "starttls": bool, "username": str, "timeout": (int, float),
                  "password_env": str}


def _check_kind(key, value, kind):
    # YAML's true/false would pass for a number otherwise.
    if not isinstance(value, kind) or isinstance(value, bool) and kind is not bool:
        kinds = kind if isinstance(kind, tuple) else (kind,)
        raise ValueError("%s must be %s, not %r" % (key, " or ".join(k.__name__ for k in kinds), value))


def mail_settings(email_config, environ=os.environ):
    """The mail bot's `smtp` and `default_domain` keywords from the configuration's
    `email` mapping: only those it sets. Raises ValueError for a setting it cannot use."""
    email_config = email_config or {}
    _check_kind("email", email_config, dict)
    keywords = {}
    if email_config.get("default_domain") is not None:
        _check_kind("email.default_domain", email_config["default_domain"], str)
        keywords["default_domain"] = email_config["default_domain"]
    configured = email_config.get("smtp")
    if configured is None:
        return keywords
    _check_kind("email.smtp", configured, dict)
    smtp = {}
    for key, value in configured.items():
        if key == "password":
            raise ValueError("email.smtp.password is refused: the configuration is copied into the run; "
                             "name the environment variable that holds the password in email.smtp.password_env")
        if key not in _SMTP_SETTINGS:
            raise ValueError("email.smtp.%s is not a setting (known: %s)" % (key, ", ".join(_SMTP_SETTINGS)))
        _check_kind("email.smtp." + key, value, _SMTP_SETTINGS[key])
        smtp[key] = value
    variable = smtp.pop("password_env", None)
    if variable is not None:
        if variable in environ:
            smtp["password"] = environ[variable]
        else:
            logger.warning("%s, which email.smtp.password_env names, is not set: the mail login has no password",
                           variable)
    keywords["smtp"] = smtp
    return keywords


class EmailMsg:
    """One message: a text part, an optional HTML alternative, attachments."""

    def __init__(self, from_email, to_email, subject, body, attachments=None, html_email=False, html_body="",
                 default_domain=None):
        self.from_email = split_addresses(from_email, default_domain)
        self.to_email = split_addresses(to_email, default_domain)
        self.subject = subject
        self.body = body
        if isinstance(attachments, (str, os.PathLike)):
            attachments = [attachments]
        self.attachments = list(attachments or [])
        self.html_email = html_email
        self.html_body = html_body
        self.message = self._build()

    def _build(self):
        # The mail modules load only when a mail is built: every task process is
        # forked from the job process, and a smaller one forks faster.
        import mimetypes
        from email.message import EmailMessage
        from email.utils import formatdate, make_msgid

        message = EmailMessage()
        _set_addresses(message, "From", self.from_email)
        _set_addresses(message, "To", self.to_email)
        # A header is one line: a line break in a filled-in value would refuse
        # the whole message (or, unchecked, start a header of its own).
        message["Subject"] = _LINE_BREAKS.sub(" ", utf8_text(self.subject))
        message["Date"] = formatdate(localtime=True)
        sender = self.from_email[0] if self.from_email else ""
        message["Message-ID"] = make_msgid(domain=sender.partition("@")[2] or "localhost")
        body = utf8_text(self.body)
        message.set_content(body, cte=_transfer_encoding(body))
        if self.html_email:
            html = utf8_text(self.html_body or "")
            message.add_alternative(html, subtype="html", cte=_transfer_encoding(html))
        for path in self.attachments:
            with open(path, "rb") as stream:
                data = stream.read()
            kind, encoding = mimetypes.guess_type(str(path))
            if kind is None or encoding is not None:
                kind = "application/octet-stream"
            maintype, subtype = kind.split("/", 1)
            message.add_attachment(data, maintype=maintype, subtype=subtype,
                                   filename=utf8_text(os.path.basename(path)))
        return message

    def get_content(self):
        """The whole message as text."""
        # as_string() would re-encode 8bit text parts as base64.
        return self.message.as_bytes().decode("utf-8", errors="replace")

    def send(self, host="localhost", port=25, username=None, password=None, starttls=False, timeout=30):
        """Deliver over SMTP; returns the recipients the server refused. `timeout`
        bounds each exchange with the relay: the connection, each command, the
        message (at most REQUEST_TIMEOUT once a signal request was made)."""
        if not self.to_email:
            raise ValueError("the message has no recipients")
        import ssl

        from halvo.utils.smtp_relay import Relay

        with Relay(host, port, timeout, REQUEST_TIMEOUT) as smtp:
            if starttls:
                smtp.starttls(context=ssl.create_default_context())
            if username:
                smtp.login(username, password or "")
            refused = smtp.send_message(self.message, from_addr=self.from_email[0] if self.from_email else None,
                                        to_addrs=self.to_email)
        # Never the credentials: only where the mail went.
        logger.debug("Mail sent through %s:%s to %s", host, port, ", ".join(self.to_email))
        return refused
