"""Delivers one message with Python's smtplib and email packages, for bench/compare.

usage: smtplib_send.py HOST PORT SENDER RECIPIENT SUBJECT TEXT_FILE [ATTACHMENT]
"""
import os
import smtplib
import sys
from email.message import EmailMessage


def main():
    if len(sys.argv) not in (7, 8):
        sys.exit(__doc__.strip())
    host, port, sender, recipient, subject, text_path = sys.argv[1:7]
    message = EmailMessage()
    message["From"] = sender
    message["To"] = recipient
    message["Subject"] = subject
    with open(text_path, encoding="utf-8") as text:
        message.set_content(text.read())
    if len(sys.argv) == 8:
        path = sys.argv[7]
        with open(path, "rb") as attachment:
            message.add_attachment(attachment.read(), maintype="application",
                                   subtype="octet-stream", filename=os.path.basename(path))
    with smtplib.SMTP(host, int(port)) as session:
        session.send_message(message)


if __name__ == "__main__":
    main()
