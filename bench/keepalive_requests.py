"""keepalive_requests.py URL N [CA]: N POSTs of one line each to URL on one
requests.Session (one kept-alive connection), the certificate checked
against CA for an https URL. Exits 0 when every reply was 204. For the
keep-alive benchmark (keepalive_bench), run by Debian's /usr/bin/python3."""
import sys

import requests


def main():
    url, n = sys.argv[1], int(sys.argv[2])
    session = requests.Session()
    session.trust_env = False  # no proxy from the environment
    if len(sys.argv) > 3:
        session.verify = sys.argv[3]
    for i in range(n):
        if session.post(url, data="bench,client=python v=%di\n" % i).status_code != 204:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
