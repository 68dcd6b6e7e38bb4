// Vulkan create-info records are initialised with their sType and the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <SDL_vulkan.h>
#include <backends/imgui_impl_sdl.h>
#include <backends/imgui_impl_vulkan.h>
#include <vulkan/vulkan.h>

#include <vector>

#include "app/renderer.hpp"

namespace brenlow {

namespace {

// The toolkit's Vulkan backend reports results through a plain function; the first failure is kept
// here and ends the loop at the next frame.
VkResult backend_error = VK_SUCCESS;
void note_vk_result(VkResult r) {
  if (r < 0 && backend_error == VK_SUCCESS) backend_error = r;
}

std::string vk_text(const char* step, VkResult r) { return std::string(step) + ": VkResult " + std::to_string(r); }

class VulkanRenderer final : public Renderer {
 public:
  ~VulkanRenderer() override { shutdown(); }

  Uint32 window_flags() const override { return SDL_WINDOW_VULKAN; }

  Result<void, std::string> init(SDL_Window* window) override {
    window_ = window;
    backend_error = VK_SUCCESS;
    unsigned count = 0;
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) return fail(std::string(SDL_GetError()));
    std::vector<const char*> extensions(count);
    SDL_Vulkan_GetInstanceExtensions(window, &count, extensions.data());

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Brenlow";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = count;
    ici.ppEnabledExtensionNames = extensions.data();
    if (VkResult r = vkCreateInstance(&ici, nullptr, &instance_); r != VK_SUCCESS) {
      instance_ = VK_NULL_HANDLE;
      return fail(vk_text("vkCreateInstance", r));
    }

    uint32_t gpu_count = 0;
    vkEnumeratePhysicalDevices(instance_, &gpu_count, nullptr);
    if (gpu_count == 0) return fail(std::string("nenhum dispositivo Vulkan"));
    std::vector<VkPhysicalDevice> gpus(gpu_count);
    vkEnumeratePhysicalDevices(instance_, &gpu_count, gpus.data());
    physical_ = gpus[0];
    for (VkPhysicalDevice gpu : gpus) {
      VkPhysicalDeviceProperties props;
      vkGetPhysicalDeviceProperties(gpu, &props);
      if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU || props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) {
        physical_ = gpu;
        break;
      }
    }

    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, families.data());
    queue_family_ = UINT32_MAX;
    for (uint32_t i = 0; i < family_count; ++i)
      if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        queue_family_ = i;
        break;
      }
    if (queue_family_ == UINT32_MAX) return fail(std::string("nenhuma fila gráfica Vulkan"));

    const char* device_extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = queue_family_;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = device_extensions;
    if (VkResult r = vkCreateDevice(physical_, &dci, nullptr, &device_); r != VK_SUCCESS) {
      device_ = VK_NULL_HANDLE;
      return fail(vk_text("vkCreateDevice", r));
    }
    vkGetDeviceQueue(device_, queue_family_, 0, &queue_);

    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16};
    VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pci.maxSets = 16;
    pci.poolSizeCount = 1;
    pci.pPoolSizes = &pool_size;
    if (VkResult r = vkCreateDescriptorPool(device_, &pci, nullptr, &descriptor_pool_); r != VK_SUCCESS)
      return fail(vk_text("vkCreateDescriptorPool", r));

    if (!SDL_Vulkan_CreateSurface(window, instance_, &surface_)) return fail(std::string(SDL_GetError()));
    VkBool32 supported = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(physical_, queue_family_, surface_, &supported);
    if (supported != VK_TRUE) return fail(std::string("a superfície da janela não aceita Vulkan"));

    wd_.Surface = surface_;
    const VkFormat formats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8_UNORM,
                                VK_FORMAT_R8G8B8_UNORM};
    wd_.SurfaceFormat = ImGui_ImplVulkanH_SelectSurfaceFormat(physical_, surface_, formats, 4,
                                                               VK_COLORSPACE_SRGB_NONLINEAR_KHR);
    const VkPresentModeKHR modes[] = {VK_PRESENT_MODE_FIFO_KHR};
    wd_.PresentMode = ImGui_ImplVulkanH_SelectPresentMode(physical_, surface_, modes, 1);
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(window, &w, &h);
    ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, physical_, device_, &wd_, queue_family_, nullptr, w, h,
                                           min_image_count_);
    window_built_ = true;
    if (backend_error != VK_SUCCESS) return fail(vk_text("swapchain", backend_error));

    if (!ImGui_ImplSDL2_InitForVulkan(window)) return fail(std::string("ImGui_ImplSDL2_InitForVulkan"));
    sdl_backend_ = true;
    ImGui_ImplVulkan_InitInfo info{};
    info.Instance = instance_;
    info.PhysicalDevice = physical_;
    info.Device = device_;
    info.QueueFamily = queue_family_;
    info.Queue = queue_;
    info.DescriptorPool = descriptor_pool_;
    info.Subpass = 0;
    info.MinImageCount = min_image_count_;
    info.ImageCount = wd_.ImageCount;
    info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    info.CheckVkResultFn = note_vk_result;
    if (!ImGui_ImplVulkan_Init(&info, wd_.RenderPass)) return fail(std::string("ImGui_ImplVulkan_Init"));
    vulkan_backend_ = true;
    return {};
  }

  Result<void, std::string> upload_fonts() override {
    ImGui_ImplVulkanH_Frame& fd = wd_.Frames[wd_.FrameIndex];
    vkResetCommandPool(device_, fd.CommandPool, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags |= VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(fd.CommandBuffer, &begin);
    ImGui_ImplVulkan_CreateFontsTexture(fd.CommandBuffer);
    vkEndCommandBuffer(fd.CommandBuffer);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &fd.CommandBuffer;
    if (VkResult r = vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE); r != VK_SUCCESS)
      return fail(vk_text("vkQueueSubmit", r));
    vkDeviceWaitIdle(device_);
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    if (backend_error != VK_SUCCESS) return fail(vk_text("fontes", backend_error));
    return {};
  }

  void new_frame() override {
    if (rebuild_) {
      int w = 0, h = 0;
      SDL_Vulkan_GetDrawableSize(window_, &w, &h);
      if (w > 0 && h > 0) {
        ImGui_ImplVulkan_SetMinImageCount(min_image_count_);
        ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, physical_, device_, &wd_, queue_family_, nullptr, w, h,
                                               min_image_count_);
        wd_.FrameIndex = 0;
        rebuild_ = false;
      }
    }
    ImGui_ImplVulkan_NewFrame();
    ImGui_ImplSDL2_NewFrame();
  }

  Result<void, std::string> render(ImDrawData* draw_data, ImVec4 clear) override {
    if (backend_error != VK_SUCCESS) return fail(vk_text("Vulkan", backend_error));
    if (rebuild_ || draw_data->DisplaySize.x <= 0 || draw_data->DisplaySize.y <= 0) return {};
    wd_.ClearValue.color.float32[0] = clear.x;
    wd_.ClearValue.color.float32[1] = clear.y;
    wd_.ClearValue.color.float32[2] = clear.z;
    wd_.ClearValue.color.float32[3] = clear.w;

    VkSemaphore acquired = wd_.FrameSemaphores[wd_.SemaphoreIndex].ImageAcquiredSemaphore;
    VkSemaphore complete = wd_.FrameSemaphores[wd_.SemaphoreIndex].RenderCompleteSemaphore;
    VkResult r = vkAcquireNextImageKHR(device_, wd_.Swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &wd_.FrameIndex);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
      rebuild_ = true;
      return {};
    }
    if (r != VK_SUCCESS) return fail(vk_text("vkAcquireNextImageKHR", r));

    ImGui_ImplVulkanH_Frame& fd = wd_.Frames[wd_.FrameIndex];
    vkWaitForFences(device_, 1, &fd.Fence, VK_TRUE, UINT64_MAX);
    vkResetFences(device_, 1, &fd.Fence);
    vkResetCommandPool(device_, fd.CommandPool, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags |= VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(fd.CommandBuffer, &begin);
    VkRenderPassBeginInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    rp.renderPass = wd_.RenderPass;
    rp.framebuffer = fd.Framebuffer;
    rp.renderArea.extent.width = static_cast<uint32_t>(wd_.Width);
    rp.renderArea.extent.height = static_cast<uint32_t>(wd_.Height);
    rp.clearValueCount = 1;
    rp.pClearValues = &wd_.ClearValue;
    vkCmdBeginRenderPass(fd.CommandBuffer, &rp, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(draw_data, fd.CommandBuffer);
    vkCmdEndRenderPass(fd.CommandBuffer);
    vkEndCommandBuffer(fd.CommandBuffer);

    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &acquired;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &fd.CommandBuffer;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &complete;
    if (r = vkQueueSubmit(queue_, 1, &submit, fd.Fence); r != VK_SUCCESS) return fail(vk_text("vkQueueSubmit", r));

    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &complete;
    present.swapchainCount = 1;
    present.pSwapchains = &wd_.Swapchain;
    present.pImageIndices = &wd_.FrameIndex;
    r = vkQueuePresentKHR(queue_, &present);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
      rebuild_ = true;
    } else if (r != VK_SUCCESS) {
      return fail(vk_text("vkQueuePresentKHR", r));
    }
    wd_.SemaphoreIndex = (wd_.SemaphoreIndex + 1) % wd_.ImageCount;
    return {};
  }

  void shutdown() override {
    if (device_ != VK_NULL_HANDLE) vkDeviceWaitIdle(device_);
    if (vulkan_backend_) ImGui_ImplVulkan_Shutdown();
    vulkan_backend_ = false;
    if (sdl_backend_) ImGui_ImplSDL2_Shutdown();
    sdl_backend_ = false;
    if (window_built_) ImGui_ImplVulkanH_DestroyWindow(instance_, device_, &wd_, nullptr);
    window_built_ = false;
    if (descriptor_pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
    descriptor_pool_ = VK_NULL_HANDLE;
    if (device_ != VK_NULL_HANDLE) vkDestroyDevice(device_, nullptr);
    device_ = VK_NULL_HANDLE;
    // DestroyWindow already released the surface it was given.
    if (surface_ != VK_NULL_HANDLE && wd_.Surface == VK_NULL_HANDLE) surface_ = VK_NULL_HANDLE;
    if (surface_ != VK_NULL_HANDLE && instance_ != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance_, surface_, nullptr);
    surface_ = VK_NULL_HANDLE;
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
    instance_ = VK_NULL_HANDLE;
  }

 private:
  SDL_Window* window_ = nullptr;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  uint32_t queue_family_ = 0;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  ImGui_ImplVulkanH_Window wd_;
  uint32_t min_image_count_ = 2;
  bool window_built_ = false;
  bool sdl_backend_ = false;
  bool vulkan_backend_ = false;
  bool rebuild_ = false;
};

}  // namespace

std::unique_ptr<Renderer> make_vulkan_renderer() { return std::make_unique<VulkanRenderer>(); }

}  // namespace brenlow
