# fish completion for halvo-cua-mcp: the flags of its HTTP mode (without any
# it serves stdio). Installed as
# share/fish/vendor_completions.d/halvo-cua-mcp.fish.

complete -c halvo-cua-mcp -f
complete -c halvo-cua-mcp -l listen -x -d 'Serve MCP over HTTP on HOST:PORT'
complete -c halvo-cua-mcp -l auth-token-file -r -F -d 'The bearer token every request needs, in a file'
complete -c halvo-cua-mcp -l allowed-origin -x -d 'A browser origin whose pages may call the server'
complete -c halvo-cua-mcp -l tls-cert -r -F -d 'Serve HTTPS with this PEM certificate chain'
complete -c halvo-cua-mcp -l tls-key -r -F -d 'The PEM private key of --tls-cert'
complete -c halvo-cua-mcp -l max-connections -x -d 'At most this many open connections (1024)'
complete -c halvo-cua-mcp -l max-calls -x -d 'At most this many running calls (1024)'
