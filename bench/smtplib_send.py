"""Delivers one message with Python's smtplib and email packages, for bench/compare.

usage: smtplib_send.py HOST PORT SENDER RECIPIENT SUBJECT TEXT_FILE [ATTACHMENT]
       smtplib_send.py --prepared HOST PORT SENDER RECIPIENT MESSAGE_FILE

The first composes the message; the second sends a prepared one as it is (smtplib dot-stuffs it
and makes its line ends CR LF).
"""
import os
import smtplib
import sys
from email.message import EmailMessage


def composed(sender, recipient, subject, text_path, path=None):
    message = EmailMessage()
    message["From"] = sender
    message["To"] = recipient
    message["Subject"] = subject
    with open(text_path, encoding="utf-8") as text:
        message.set_content(text.read())
    if path is not None:
        with open(path, "rb") as attachment:
            message.add_attachment(attachment.read(), maintype="application",
                                   subtype="octet-stream", filename=os.path.basename(path))
    return message


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "--prepared":
        host, port, sender, recipient, path = sys.argv[2:7]
        with open(path, "rb") as prepared:
            data = prepared.read()
        with smtplib.SMTP(host, int(port)) as session:
            session.sendmail(sender, [recipient], data)
        return
    if len(sys.argv) not in (7, 8):
        sys.exit(__doc__.strip())
    host, port = sys.argv[1:3]
    message = composed(*sys.argv[3:])
    with smtplib.SMTP(host, int(port)) as session:
        session.send_message(message)


if __name__ == "__main__":
    main()
