-- The wrk part of the soak (bench/soak.sh): page, small downloads,
-- conditional and range requests, listings and junk paths, in turn. (No HEAD:
-- wrk would wait for the body that a HEAD answer announces but never sends.)
local requests = {}

local function add(method, path, headers)
  requests[#requests + 1] = wrk.format(method, path, headers)
end

init = function(args)
  local lm = args[1]
  add("GET", "/")
  add("GET", "/download/bench/four-kib.img.xz")
  add("GET", "/download/bench/four-kib.img.xz", { ["If-Modified-Since"] = lm })
  add("GET", "/download/bench/four-kib.img.xz", { ["Range"] = "bytes=100-199" })
  add("GET", "/download/bench/")
  add("GET", "/download/bench")
  add("GET", "/")
  add("GET", "/download/no/such/file.img.xz")
  add("GET", "/download/bench/four-kib.img.xz", { ["Range"] = "bytes=0-9,20-29" })
end

local n = 0
request = function()
  n = n % #requests + 1
  return requests[n]
end
