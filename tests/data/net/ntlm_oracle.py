# Prints NTLM responses computed by python3-ntlm-auth, an implementation
# independent of ours, for the inputs given on the command line:
#   user password domain server_challenge_hex client_challenge_hex
#   timestamp_hex target_info_hex
# MD4 needs OpenSSL's legacy provider; the caller sets OPENSSL_CONF.
import binascii
import sys

import ntlm_auth.compute_response as cr

user, password, domain = sys.argv[1], sys.argv[2], sys.argv[3]
sc, cc, ts, ti = (bytes.fromhex(a) for a in sys.argv[4:8])


class RawTargetInfo:
    """Hands the server's target-info bytes through unchanged."""

    def __init__(self, raw):
        self.raw = raw

    def pack(self):
        return self.raw


C = cr.ComputeResponse
h = lambda b: binascii.hexlify(b).decode()
print("ntlmv1", h(C._get_NTLMv1_response(password, sc)[0]))
print("lmv1", h(C._get_LMv1_response(password, sc)))
print("ntlm2", h(C._get_NTLM2_response(password, sc, cc)[0]))
print("ntlmv2", h(C._get_NTLMv2_response(user, password, domain, sc, cc, ts, RawTargetInfo(ti))[0]))
print("lmv2", h(C._get_LMv2_response(user, password, domain, sc, cc)))
