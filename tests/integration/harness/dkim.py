"""Keys made for one test run and three independent DKIM verifiers: dkimpy (python3-dkim), given
the keys through its DNS lookup; OpenDKIM's opendkim-testmsg and Perl's Mail::DKIM, which ask a
resolver in a network namespace of the test's own (harness.resolver)."""

import base64
import json
import os
import shutil
import subprocess

DOMAIN = "example.org"

# Mail::DKIM prints its verdict for each signature: "ALGORITHM RESULT".
_MAIL_DKIM = r"""
use Mail::DKIM::Verifier;
use Net::DNS::Resolver;
# Only the namespace's resolver, without the options of its resolv.conf, which Net::DNS misreads.
$Mail::DKIM::DNS::RESOLVER = Net::DNS::Resolver->new(config_file => "/dev/null",
                                                     nameservers => ["127.0.0.1"]);
my $verifier = Mail::DKIM::Verifier->new();
local $/;
my $message = <STDIN>;
$message =~ s/\r?\n/\r\n/g;
$verifier->PRINT($message);
$verifier->CLOSE();
print $_->algorithm, " ", $_->result, "\n" foreach $verifier->signatures;
"""


def unavailable():
    """Why the verifiers cannot run here, or None; scripts/install-deps installs them."""
    try:
        import dkim  # noqa: F401
        import nacl  # noqa: F401
    except ImportError as missing:
        return "dkimpy with Ed25519 is not installed (python3-dkim, python3-nacl): %s" % missing
    if shutil.which("opendkim-testmsg") is None:
        return "opendkim-testmsg is not installed (opendkim-tools)"
    if subprocess.run(["perl", "-MMail::DKIM::Verifier", "-e", "1"],
                      stderr=subprocess.DEVNULL, check=False).returncode != 0:
        return "Mail::DKIM is not installed (libmail-dkim-perl)"
    return None


class Key:
    """A private key in a file of its owner's only, and its DNS record."""

    def __init__(self, folder, name, algorithm):
        self.name = name
        self.path = os.path.join(folder, name + ".pem")
        options = ["-pkeyopt", "rsa_keygen_bits:2048"] if algorithm == "RSA" else []
        subprocess.run(["openssl", "genpkey", "-algorithm", algorithm, "-out", self.path]
                       + options, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(self.path, 0o600)
        public = subprocess.run(["openssl", "pkey", "-in", self.path, "-pubout", "-outform", "DER"],
                                stdout=subprocess.PIPE, check=True).stdout
        if algorithm == "RSA":
            self.record = "v=DKIM1; k=rsa; p=" + base64.b64encode(public).decode()
        else:  # RFC 8463: the bare 32-byte key, not its DER wrapping
            self.record = "v=DKIM1; k=ed25519; p=" + base64.b64encode(public[-32:]).decode()


def records_for(pairs):
    """The TXT records that publish (selector, key) pairs."""
    return {"%s._domainkey.%s" % (selector, DOMAIN): key.record for selector, key in pairs}


def dkimpy_results(message, records):
    """Whether each DKIM-Signature of message verifies, in order, and the algorithm of each."""
    import dkim

    def lookup(name, timeout=5):
        return records.get(name.decode().rstrip(".")).encode()

    def verified(index):
        try:
            return dkim.DKIM(message).verify(idx=index, dnsfunc=lookup)
        except dkim.ValidationError:  # how dkimpy reports some failures, such as the body hash
            return False

    count = sum(1 for line in message.split(b"\r\n\r\n")[0].split(b"\r\n")
                if line.lower().startswith(b"dkim-signature:"))
    return [verified(i) for i in range(count)]


class NamespaceVerifiers:
    """opendkim-testmsg and Mail::DKIM in a namespace whose resolver serves records."""

    def __init__(self, folder, records):
        from harness.resolver import ResolverNamespace
        self._file = os.path.join(folder, "records-%d.json" % len(os.listdir(folder)))
        with open(self._file, "w") as file:
            json.dump(records, file)
        self.namespace = ResolverNamespace("txt", self._file)

    def __enter__(self):
        self.namespace.__enter__()
        return self

    def __exit__(self, *exc):
        self.namespace.__exit__(*exc)

    def opendkim(self, message):
        """opendkim-testmsg's exit status and complaint: 0 and "" where it verifies."""
        done = subprocess.run(self.namespace.prefix() + ["opendkim-testmsg"], input=message,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                              check=False)
        return done.returncode, done.stderr.decode(errors="replace").strip()

    def mail_dkim(self, message):
        """{algorithm: result} of Mail::DKIM, such as {"rsa-sha256": "pass"}."""
        done = subprocess.run(self.namespace.prefix() + ["perl", "-e", _MAIL_DKIM], input=message,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60,
                              check=True)
        return dict(line.split(" ", 1) for line in done.stdout.decode().splitlines())
