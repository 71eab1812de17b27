# -*- coding: utf-8 -*-
# Copyright: 2026 installer-server developers
# MIT License (see LICENSE in the collection or https://opensource.org/licenses/MIT)

from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):

    DOCUMENTATION = r'''
options:
  url:
    description:
      - The daemon's address as the controller reaches it, such as C(https://app1.example.org:38881)
        or the address of a TLS proxy in front of it.
      - Give either I(url) or I(host).
    type: str
  host:
    description:
      - The daemon's host name or IP address, with I(port) and I(https), when I(url) is not given.
    type: str
  port:
    description:
      - The daemon's port, with I(host).
    type: int
    default: 38881
  https:
    description:
      - Whether the daemon at I(host) serves HTTPS.
    type: bool
    default: false
  token:
    description:
      - The daemon's access token, the content of C(installer.token) in its state folder (best
        from a vault). It goes in request bodies and the C(Authorization) header, never in a URL,
        and is never shown.
      - Give either I(token) or I(token_file).
    type: str
  token_file:
    description:
      - A file on the controller holding the token (a copy of the host's C(installer.token)).
      - 'A relative path is looked up as Ansible looks up files, in the C(files/) folder of the
        role or playbook, then in the playbook''s folder. For a path beside the inventory, write
        C({{ inventory_dir }}/tokens/HOST.token).'
    type: path
  validate_certs:
    description:
      - Whether the daemon's HTTPS certificate must be trusted. Leave it on; give I(ca_path) for a
        certificate of your own CA or a self-signed one.
    type: bool
    default: true
  ca_path:
    description:
      - A PEM file of CA certificates to trust for the daemon's certificate (instead of the system's).
      - With a local connection, a relative path is looked up as I(token_file) is.
    type: path
  client_cert:
    description:
      - A PEM client certificate, for a TLS proxy that asks for one.
    type: path
  client_key:
    description:
      - The PEM private key of I(client_cert).
    type: path
  http_timeout:
    description:
      - Seconds to wait for the daemon to answer one request, connecting included. A daemon that
        does not answer in time is unreachable.
      - A synchronous action's request lasts as long as its script, so the run module waits for its
        reply up to its own I(timeout) when that is longer.
    type: int
    default: 60
notes:
  - The calls go from where the task runs to the daemon; run the play with C(connection=local) so
    that it is the controller, and nothing is installed on the hosts.
  - A daemon that cannot be reached, or whose certificate is not trusted, makes the host
    unreachable (C(unreachable=true)) with the cause in C(msg); C(ignore_unreachable=true) on the
    task keeps the host in the play.
'''
